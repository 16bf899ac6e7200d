/*
 * Chooses the proxy for an outbound dial from environment values. ProxyForURL picks a value by the
 * target's scheme, asks NoProxyMatch whether the host and port are exempt, and only then parses
 * the proxy address and fills in its port. An exempt host is therefore dialled directly even when
 * the proxy value is malformed. Nothing is cached: each call looks the variables up again.
 */
#include "net/ws_proxy.h"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vorta::net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An IPv4 or IPv6 address in binary form (16 bytes; IPv4 uses the first 4).
struct IP {
  int family = 0;
  unsigned char bytes[16] = {};
};

// The family follows from which inet_pton call accepts the text; a host name fails both and gives
// nothing.
std::optional<IP> parseIP(const std::string& text) {
  IP ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool sameIP(const IP& a, const IP& b) {
  return a.family == b.family && std::memcmp(a.bytes, b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

bool inNetwork(const IP& ip, const IP& net, int bits) {
  if (ip.family != net.family) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(ip.bytes, net.bytes, static_cast<size_t>(full)) != 0) return false;
  // A /128 ends here; going on would read bytes[16], past the array.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (net.bytes[full] & mask);
}

// Splits "host:port" / "[v6]:port"; no port when the text has none.
void splitHostPort(std::string_view entry, std::string& host, std::string& port) {
  host = std::string(entry);
  port.clear();
  if (!entry.empty() && entry[0] == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = std::string(entry.substr(1, close - 1));
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = std::string(entry.substr(close + 2));
    return;
  }
  auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return;
  if (entry.find(':') != colon) return;  // a bare IPv6 address
  host = std::string(entry.substr(0, colon));
  port = std::string(entry.substr(colon + 1));
}

}  // namespace

bool NoProxyMatch(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  std::string host = lower(hostIn);
  auto hostIP = parseIP(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string_view raw = noProxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // After the last entry, start moves one past the size, which ends the loop.
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    std::string entry = lower(trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIP(entry.substr(0, slash));
      char* end = nullptr;
      long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
      int maxBits = net && net->family == AF_INET ? 32 : 128;
      if (net && hostIP && end && *end == '\0' && bits >= 0 && bits <= maxBits &&
          inNetwork(*hostIP, *net, static_cast<int>(bits))) {
        return true;
      }
      continue;
    }
    std::string eHost, ePort;
    splitHostPort(entry, eHost, ePort);
    if (eHost.empty()) continue;
    // A host entry with a port applies to that port only; without one it covers every port.
    if (!ePort.empty() && ePort != port) continue;
    // Addresses are compared in binary, so ::1 also matches 0:0:0:0:0:0:0:1; an address entry does
    // not reach the suffix test.
    if (auto ip = parseIP(eHost)) {
      if (hostIP && sameIP(*hostIP, *ip)) return true;
      continue;
    }
    bool subdomainsOnly = false;
    if (eHost.rfind("*.", 0) == 0) {
      // Only the star goes: *.example.com becomes .example.com and takes the subdomain branch
      // below.
      eHost.erase(0, 1);
    }
    if (eHost[0] == '.') {
      subdomainsOnly = true;
    } else {
      eHost = "." + eHost;
    }
    // The leading dot keeps the match on a label boundary: for .example.com, api.example.com
    // matches and badexample.com does not.
    bool suffix = host.size() > eHost.size() &&
                  host.compare(host.size() - eHost.size(), eHost.size(), eHost) == 0;
    if (suffix || (!subdomainsOnly && host == eHost.substr(1))) return true;
  }
  return false;
}

Result<std::optional<URLParts>> ProxyForURL(const URLParts& target, const EnvLookup& envIn) {
  EnvLookup env = envIn ? envIn : EnvLookup(processEnv);
  // The first name with a non-blank value wins; a variable holding only spaces counts as unset.
  auto first = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      std::string v(trim(env(n)));
      if (!v.empty()) return v;
    }
    return std::string();
  };
  bool secure = target.scheme == "wss" || target.scheme == "https";
  std::string proxy = secure ? first({"https_proxy", "HTTPS_PROXY"}) : first({"http_proxy", "HTTP_PROXY"});
  if (proxy.empty()) proxy = first({"all_proxy", "ALL_PROXY"});
  if (proxy.empty()) return std::optional<URLParts>();

  // The default port is filled in so that an entry such as example.com:443 also matches a wss URL
  // that names no port.
  std::string port = target.port.empty() ? (secure ? "443" : "80") : target.port;
  if (NoProxyMatch(first({"no_proxy", "NO_PROXY"}), target.host, port)) {
    return std::optional<URLParts>();
  }

  auto parsed = ParseURLParts(proxy);
  if (parsed.has_error() || parsed->scheme.empty() || parsed->host.empty()) {
    parsed = ParseURLParts("http://" + proxy);
  }
  if (parsed.has_error()) return Error::Wrap("invalid proxy address \"" + proxy + "\"", parsed.error());
  URLParts p = *parsed;
  if (p.host.empty()) return Error::New("invalid proxy address \"" + proxy + "\": no host");
  if (p.scheme != "http" && p.scheme != "socks5" && p.scheme != "socks5h") {
    return Error::New("unsupported proxy scheme \"" + p.scheme + "\"");
  }
  if (p.port.empty()) p.port = p.scheme == "http" ? "80" : "1080";
  return std::optional<URLParts>(std::move(p));
}

}  // namespace vorta::net
