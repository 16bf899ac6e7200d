#pragma once
// The one outbound HTTP client of the agent (UTM, True API, CDN, vendor cloud, local module).
// A request is sent and its answer read whole (or up to a byte limit) in the calling task,
// bounded by the client's overall limit, the request's own limit and the context: when the
// context ends the transfer stops at once. The client is safe for use by many tasks at once and
// keeps idle connections for reuse.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorta::net {

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpRequest {
  std::string method = "GET";  // an HTTP token; empty means GET
  // http:// or https://, sent as given (no escaping, no dot-segment removal).
  std::string url;
  // Sent in this order. A header given here replaces the client's own default of the same
  // name (Host, Accept, Content-Type, ...). An empty value sends the header with no value.
  HttpHeaders headers;
  std::string body;  // empty: no body (POST, PUT and PATCH then send Content-Length: 0)
  // This request's own time limit, beside the client's overall limit and the context.
  std::optional<Clock::duration> timeout;
  // Read at most this many bytes of the answer's body and stop there.
  std::optional<std::size_t> bodyLimit;
};

struct HttpResponse {
  int status = 0;
  // Canonical header name ("Content-Type") to its first value.
  std::map<std::string, std::string> headers;
  // Every header line of the answer, in order, names in canonical form.
  HttpHeaders headerList;
  std::string body;
  // The read stopped at bodyLimit before the end of the body was seen.
  bool truncated = false;
  // The header block arrived whole but the body broke off (reset, time limit, cancellation):
  // body holds what was read before.
  std::optional<Error> bodyErr;

  // Every value of one header (name in any letter case), in the order received.
  std::vector<std::string> Values(std::string_view name) const;
};

struct HttpClientOptions {
  // Overall limit of one request, from connecting to the last byte of the body; zero: none.
  Clock::duration timeout{};
  bool followRedirects = false;
  // PEM file of trusted roots; empty: the file named by SSL_CERT_FILE, else the system roots.
  std::string caFile;
  // Empty: no User-Agent header unless the request gives one.
  std::string userAgent;
  // How many idle kept-alive connections are kept for reuse (zero: none).
  std::size_t maxIdle = 4;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the answer. An error means no complete header block arrived
  // (or the request could not be sent); every status code is a normal result. The error text
  // is "<METHOD> <url>: <cause>"; a time limit or the context's end is recognisable through
  // Is(err, ErrDeadlineExceeded) / Is(err, ErrCanceled).
  Result<HttpResponse> Do(const Ctx& ctx, const HttpRequest& req) const;

  const HttpClientOptions& Options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The usual written form of a header name: the first letter and every letter after "-" upper
// case, the rest lower case ("content-type" -> "Content-Type"). A name with a character that
// is not allowed in header names is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Checks what must hold before a request can be built: the method is an HTTP token and the URL
// is an absolute http(s) URL.
Result<void> CheckRequest(const HttpRequest& req);

// Checks the headers: names are HTTP tokens, values hold no line breaks or NUL.
Result<void> CheckHeaders(const HttpHeaders& headers);

}  // namespace vorta::net
