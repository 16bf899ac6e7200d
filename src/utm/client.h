#pragma once
// The UTM client: every conversation with the shop's UTM goes through Do (the cloud's proxied
// requests, the scraper's listing and fetches, the delete after an acknowledgement) and
// Reachable (the checks of run, the wizard and diagnostics). It keeps no mutable state; the
// HTTP client it holds is safe for concurrent use, so one Client is shared by all tasks.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace vorta::utm {

// Header name to one value. Request headers may be in any letter case; response headers come
// back with canonical names ("Content-Type").
using Headers = std::map<std::string, std::string>;

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The body was longer than the request's limit: body holds its first bytes, the rest was not
  // read.
  bool truncated = false;
};

struct DoOptions {
  // Read at most this many bytes of the answer's body and stop there (see Response::truncated).
  std::optional<std::size_t> bodyLimit;
};

// Overall limit of one UTM request, given by the run command and the wizard.
inline constexpr std::chrono::seconds kHTTPTimeout{30};
// Deadline of one reachability check.
inline constexpr std::chrono::seconds kReachableTimeout{3};

class Client {
 public:
  std::string BaseURL;                          // no trailing "/"
  std::shared_ptr<const net::HttpClient> HTTP;  // shared by copies of the client
  Clock::duration ReachableTimeout = kReachableTimeout;

  // Sends method and path (a query in it is passed on as it is; a missing leading "/" is
  // added) with the headers, except Host, and the body (empty: none). An error means no
  // complete answer arrived: "build request: ...", "utm http: ..." or, when the body broke off,
  // "read utm response: ...". Every status code is an answer.
  Result<Response> Do(const Ctx& ctx, std::string_view method, std::string path,
                      const Headers& headers, std::string body, const DoOptions& opts = {}) const;

  // Whether the UTM answers GET /info/version with 200 within ReachableTimeout: the version
  // text, or the error ("HTTP 500", or the error of Do).
  Result<std::string> Reachable(const Ctx& ctx) const;
};

// url without trailing "/" characters.
std::string TrimTrailingSlashes(std::string_view url);

// A client for baseURL (trailing "/" removed) whose HTTP client has the given overall limit.
Client NewClient(std::string_view baseURL, Clock::duration httpTimeout = kHTTPTimeout);

}  // namespace vorta::utm
