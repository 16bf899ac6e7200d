/*
 * Finds the marking operator's fastest CDN hosts. RefreshCDN fetches the list, which parseCDNHosts
 * reads in several JSON shapes and dedupNormalize brings to one form, then checks the hosts one
 * after another and ranks those that answered well by time. cdnHealthOK and cdnEmergencyProbe send
 * the same health request but judge it differently: the first wants a 2xx status, the second looks
 * for 203.
 */
#include "chz/cdn.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/text.h"
#include "chz/answer.h"
#include "chz/auth.h"
#include "net/http_client.h"

namespace vorta::chz {

namespace {

constexpr auto kInfoTimeout = std::chrono::seconds(15);
// A health answer's body is not used; this much of it is read so that the connection can be kept.
constexpr std::size_t kHealthBodyLimit = std::size_t{64} << 10;

// The hosts of one array: its strings when every element is a string; else, when every element
// is an object, the first non-empty string of "host", "url", "address" of each (objects without
// one are skipped); else nothing. A null element counts as an empty string or an empty object.
std::vector<std::string> hostsFromRaw(const nlohmann::json& v) {
  if (!v.is_array()) return {};
  // An empty array passes this test too and gives an empty list.
  const bool strings = std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string() || e.is_null(); });
  std::vector<std::string> out;
  if (strings) {
    // A null becomes an empty string here, which dedupNormalize later drops.
    for (const auto& e : v) out.push_back(e.is_string() ? e.template get<std::string>() : std::string());
    return out;
  }
  // An array that mixes strings with objects, or holds numbers, gives no hosts at all.
  if (!std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_object() || e.is_null(); })) return {};
  for (const auto& e : v) {
    if (!e.is_object()) continue;
    for (const char* key : {"host", "url", "address"}) {
      auto it = e.find(key);
      if (it != e.end() && it->is_string() && !it->template get_ref<const std::string&>().empty()) {
        out.push_back(it->template get<std::string>());
        // One host per object: with both "host" and "url" filled in, only "host" counts.
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> capped(std::vector<std::string> hosts) {
  if (hosts.size() > kMaxCDNHosts) hosts.resize(kMaxCDNHosts);
  return hosts;
}

// Sets the body limit itself, because cdnEmergencyProbe sends the request without going through
// fetchAnswer.
net::HttpRequest healthRequest(const std::string& apiKey, const std::string& host, Clock::duration probeTimeout) {
  net::HttpRequest req;
  req.url = TrimTrailingSlashes(host) + std::string(kCdnHealthPath);
  if (!apiKey.empty()) req.headers.push_back({"X-API-KEY", apiKey});
  req.timeout = probeTimeout;
  req.bodyLimit = kHealthBodyLimit;
  return req;
}

}  // namespace

std::vector<std::string> dedupNormalize(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& h : hosts) {
    std::string s = TrimSpace(h);
    if (s.empty()) continue;
    if (!s.starts_with("http://") && !s.starts_with("https://")) s = "https://" + s;
    s = TrimTrailingSlashes(s);
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> parseCDNHosts(std::string_view body) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return {};
  if (j.is_object()) {
    // Hosts under "host" come before those under "hosts"; the two lists are joined before
    // duplicates are removed.
    std::vector<std::string> raw;
    for (const char* key : {"host", "hosts"}) {
      if (auto it = j.find(key); it != j.end()) {
        auto part = hostsFromRaw(*it);
        raw.insert(raw.end(), part.begin(), part.end());
      }
    }
    // The cap comes after the removal of duplicates, so repeated entries do not use up places.
    if (auto hosts = dedupNormalize(raw); !hosts.empty()) return capped(std::move(hosts));
  }
  // Serves an answer that is a bare array. An object without usable hosts also ends here and gives
  // an empty list, since hostsFromRaw accepts only arrays.
  return capped(dedupNormalize(hostsFromRaw(j)));
}

Result<std::vector<std::string>> fetchCDNInfo(const Ctx& ctx, const net::HttpClient& httpc, const std::string& apiKey,
                                              const std::string& infoURL) {
  net::HttpRequest req;
  req.url = infoURL;
  req.headers = {{"Accept", "application/json"}};
  if (!apiKey.empty()) req.headers.push_back({"X-API-KEY", apiKey});
  auto resp = fetchAnswer(ctx, httpc, std::move(req), kCDNInfoAnswerLimit);
  if (!resp) return resp.error();
  // An error status is reported with the start of its body, even if that body was over the limit;
  // only a 200 answer is then refused for its size.
  if (resp->status != 200) {
    return Error::New("cdn/info: status " + std::to_string(resp->status) + ": " + cutBody(resp->body));
  }
  if (resp->truncated) return Error::Wrap("cdn/info", tooLarge(kCDNInfoAnswerLimit));
  // Text that is not JSON gives an empty list and no error here; RefreshCDN turns the empty list
  // into one.
  return parseCDNHosts(resp->body);
}

Result<std::vector<std::string>> RefreshCDN(const Ctx& ctx, const net::HttpClient* httpc, const std::string& apiKey,
                                            const std::string& infoURL, Clock::duration probeTimeout) {
  std::unique_ptr<net::HttpClient> own;
  httpc = &clientOr(httpc, own, kInfoTimeout);
  auto hosts = fetchCDNInfo(ctx, *httpc, apiKey, infoURL);
  if (!hosts) return hosts.error();
  if (hosts->empty()) return Error::New("cdn/info: пустой список хостов");

  struct Timed {
    std::string host;
    std::int64_t ms;
  };
  std::vector<Timed> healthy;
  // The checks run one at a time, so a single call can take up to about the number of hosts times
  // probeTimeout, plus the list request.
  for (const auto& host : *hosts) {
    const auto start = Clock::now();
    if (!cdnHealthOK(ctx, *httpc, apiKey, host, probeTimeout)) continue;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    healthy.push_back({host, took.count()});
  }
  // Checks cut short by the caller say nothing about the hosts.
  if (ctx->Done()) return ctx->Err();
  // When no host passes, the whole list is returned in the operator's order, not cut to
  // kCDNHostsKept, so the caller still has hosts to try.
  if (healthy.empty()) return hosts;
  // Times are whole milliseconds, so ties are likely; the stable sort leaves tied hosts in the
  // operator's order.
  std::stable_sort(healthy.begin(), healthy.end(), [](const Timed& a, const Timed& b) { return a.ms < b.ms; });
  std::vector<std::string> fastest;
  for (std::size_t i = 0; i < healthy.size() && i < kCDNHostsKept; ++i) fastest.push_back(healthy[i].host);
  return fastest;
}

bool cdnHealthOK(const Ctx& ctx, const net::HttpClient& httpc, const std::string& apiKey, const std::string& host,
                 Clock::duration probeTimeout) {
  auto resp = fetchAnswer(ctx, httpc, healthRequest(apiKey, host, probeTimeout), kHealthBodyLimit);
  // A body over the limit still counts as healthy, because only the status matters, but one that
  // broke off does not.
  return resp && resp->status >= 200 && resp->status <= 299;
}

EmergencyProbe cdnEmergencyProbe(const Ctx& ctx, const net::HttpClient& httpc, const std::string& apiKey,
                                 const std::string& host, Clock::duration probeTimeout) {
  // Calls the client directly, so a body that breaks off does not void the status already
  // received.
  auto resp = httpc.Do(ctx, healthRequest(apiKey, host, probeTimeout));
  if (!resp) return {};
  // The second value is true for an answer of whatever status, the first only for 203.
  return EmergencyProbe{resp->status == 203, true};
}

}  // namespace vorta::chz
