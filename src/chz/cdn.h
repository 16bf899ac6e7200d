#pragma once
// The marking operator's CDN hosts, on which online code checks run: the list from the
// CDN-information service, the health check that measures each host, and the probe that tells
// whether the operator's emergency mode still holds. Every call carries the CertTK as its API
// key in the header "X-API-KEY".

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorta::net {
class HttpClient;
}

namespace vorta::chz {

inline constexpr std::string_view kCdnHealthPath = "/api/v4/true-api/cdn/health/check";
// How many hosts of an information answer are kept (and health-checked one after another): an
// answer that lists thousands would otherwise keep the refresh busy for hours.
inline constexpr std::size_t kMaxCDNHosts = 32;
// How many of the healthy hosts are kept, fastest first.
inline constexpr std::size_t kCDNHostsKept = 3;
inline constexpr std::size_t kCDNInfoAnswerLimit = std::size_t{1} << 20;
inline constexpr auto kCDNProbeTimeout = std::chrono::seconds(5);

// The hosts of an information answer, normalised (see dedupNormalize) and capped at
// kMaxCDNHosts; empty when none can be read. Accepted: an object whose "host" and/or "hosts"
// hold an array of strings or of objects (each giving the first non-empty string of "host",
// "url", "address"), or such an array alone.
std::vector<std::string> parseCDNHosts(std::string_view body);

// Trimmed, empty ones dropped, "https://" put in front of a host without a scheme, trailing "/"
// removed, each kept at its first occurrence only.
std::vector<std::string> dedupNormalize(const std::vector<std::string>& hosts);

// GET of the information URL (as it is). A status other than 200 is an error
// "cdn/info: status N: <body>"; a 200 answer never fails to parse (it may give no host).
Result<std::vector<std::string>> fetchCDNInfo(const Ctx& ctx, const net::HttpClient& httpc, const std::string& apiKey,
                                              const std::string& infoURL);

// Fetches the list and checks its hosts one after another: the three fastest healthy hosts, in
// order of their check's time, or the whole list as fetched when none is healthy. An empty list
// fails with "cdn/info: пустой список хостов". httpc may be null: a client with a 15-second limit
// is made.
Result<std::vector<std::string>> RefreshCDN(const Ctx& ctx, const net::HttpClient* httpc, const std::string& apiKey,
                                            const std::string& infoURL,
                                            Clock::duration probeTimeout = kCDNProbeTimeout);

// Whether the host answers its health check with a 2xx status within probeTimeout.
bool cdnHealthOK(const Ctx& ctx, const net::HttpClient& httpc, const std::string& apiKey, const std::string& host,
                 Clock::duration probeTimeout = kCDNProbeTimeout);

struct EmergencyProbe {
  bool emergency = false;  // the health check answered 203
  bool answered = false;   // an HTTP answer arrived at all
};
EmergencyProbe cdnEmergencyProbe(const Ctx& ctx, const net::HttpClient& httpc, const std::string& apiKey,
                                 const std::string& host, Clock::duration probeTimeout = kCDNProbeTimeout);

}  // namespace vorta::chz
