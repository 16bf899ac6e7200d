// Derived values of the configuration: the "empty or 0 means ..." rules, applied at the point of
// use and never written to the file.

#include <cctype>
#include <charconv>
#include <climits>

#include "config/internal.h"

namespace vorta::config {

namespace {

constexpr std::string_view kCdnInfoPath = "/api/v4/true-api/cdn/info";
constexpr std::string_view kLocalAPIAddr = "127.0.0.1:8765";
constexpr std::string_view kLocalAPITLSFallback = "127.0.0.1:8766";

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which plain char can hold for
  // non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Splits "host:port", "[v6]:port" or ":port" like the usual network address rules: exactly one
// colon outside brackets, a port after it (possibly empty).
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  // The last colon is the port separator. For "[::1]:8765" it is at 5 and "]" at 4, so the host
  // becomes "::1" without brackets and the port "8765". A bare "::1" leaves a colon in the host
  // part and is refused.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;  // missing port
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != i) return false;  // "]" must be followed by the last colon
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    if (contains(host, ":")) return false;  // too many colons
  }
  // j and k step over the one legitimate pair of brackets, so a bracket anywhere else makes the
  // address invalid.
  if (contains(hp.substr(j), "[")) return false;
  if (contains(hp.substr(k), "]")) return false;
  port = std::string(hp.substr(i + 1));
  return true;
}

// A decimal integer with an optional sign, the whole text.
bool parseDecimal(std::string_view s, long long& out) {
  // std::from_chars accepts "-" but not "+", so the plus is removed by hand; "+-5" must not pass
  // as -5 after that.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // Both tests are needed: ec catches a number too large for long long, and the pointer catches
  // trailing text, as in "80x".
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string Config::ChzMode() const {
  // Case and surrounding spaces do not matter, so " Relay " is "relay"; an unknown mode counts as
  // "full".
  return lower(trimSpace(chestnyznak.mode)) == "relay" ? "relay" : "full";
}

bool Config::chzSandbox() const {
  if (contains(chestnyznak.base_url, "sandbox")) return true;
  std::string act = lower(advanced.activation_url);
  return contains(act, "-stag.") || contains(act, "-dev.");
}

std::string Config::PermissiveBaseURLOrDefault() const {
  std::string u = trimTrailingSlashes(trimSpace(chestnyznak.permissive_base_url));
  if (!u.empty()) return u;
  return chzSandbox() ? ChzSandboxBase() : ChzProdBase();
}

std::string Config::CdnInfoURLOrDefault() const {
  std::string u = trimSpace(chestnyznak.cdn_info_url);
  // A configured URL is used whole; kCdnInfoPath is added only to the default hosts.
  if (!u.empty()) return u;
  return (chzSandbox() ? ChzSandboxBase() : ChzCdnInfoHost()) +
         std::string(kCdnInfoPath);
}

std::string Config::CloudChzBaseURLOrDefault() const {
  std::string u = trimTrailingSlashes(trimSpace(cloud_chz.base_url));
  if (!u.empty()) return u;
  std::string act = trimSpace(advanced.activation_url);
  // Derives the API host from the activation URL by replacing the first "license" with "api", so
  // "license-dev." becomes "api-dev.". Without that word the result is empty, and agentSecret then
  // skips its bootstrap request.
  size_t at = act.find("license");
  if (act.empty() || at == std::string::npos) return {};
  act.replace(at, std::string_view("license").size(), "api");
  return trimTrailingSlashes(act);
}

bool Config::ChzConfigured() const {
  // One sign is enough: a certificate thumbprint alone counts as configured even while enabled is
  // false.
  return chestnyznak.enabled || !trimSpace(chestnyznak.mode).empty() ||
         !trimSpace(chestnyznak.cert_thumbprint).empty();
}

std::string Config::EffectiveLocalAPIAddr() const {
  std::string a = trimSpace(local_api.addr);
  return a.empty() ? std::string(kLocalAPIAddr) : a;
}

std::string Config::EffectiveLocalAPITLSAddr() const {
  std::string t = trimSpace(local_api.tls_addr);
  if (!t.empty()) return t;
  std::string host, port;
  long long n = 0;
  if (!splitHostPort(EffectiveLocalAPIAddr(), host, port) || !parseDecimal(port, n) ||
      n == LLONG_MAX) {
    return std::string(kLocalAPITLSFallback);
  }
  std::string p = std::to_string(n + 1);
  // splitHostPort removed the brackets of an IPv6 host; without them the port could not be told
  // from the address.
  if (contains(host, ":")) return "[" + host + "]:" + p;
  return host + ":" + p;
}

std::chrono::seconds Config::CatalogPollInterval() const {
  // Zero and negative settings both mean the default, here 300 seconds; the three intervals below
  // follow the same rule.
  return std::chrono::seconds(cloud_chz.catalog_poll_interval_s > 0
                                  ? cloud_chz.catalog_poll_interval_s
                                  : 300);
}

std::chrono::seconds Config::OstatkiPollInterval() const {
  return std::chrono::seconds(cloud_chz.ostatki_poll_interval_s > 0
                                  ? cloud_chz.ostatki_poll_interval_s
                                  : 1500);
}

std::chrono::seconds Config::CertTKRemintInterval() const {
  return std::chrono::seconds(chestnyznak.cert_tk_remint_interval_s > 0
                                  ? chestnyznak.cert_tk_remint_interval_s
                                  : 3600);
}

std::chrono::milliseconds Config::LmchzOnlineWait() const {
  return std::chrono::milliseconds(lmchz.online_wait_ms > 0 ? lmchz.online_wait_ms : 1500);
}

}  // namespace vorta::config
