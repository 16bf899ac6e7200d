#pragma once
// How one HTTP request goes out: where the connection leads (the origin, directly or through
// the environment's proxy; never a proxy for the loopback host) and the request's text.

#include <optional>
#include <string>

#include "base/error.h"
#include "net/http_client.h"
#include "net/ws_url.h"

namespace vorta::net {

struct RequestRoute {
  URLParts url;
  bool secure = false;  // https
  std::string port;     // the URL's, or the scheme's default
  std::optional<URLParts> proxy;
  // Plain http through an HTTP proxy: the request goes to the proxy with the whole URL as its
  // target instead of through a CONNECT tunnel.
  bool absoluteForm = false;
  // Connections with the same key can carry each other's requests.
  std::string key;
};

// The route of a request whose URL CheckRequest accepted.
Result<RequestRoute> RouteRequest(const std::string& url);

// The request line and the header block; the body follows them as it is. The client's own headers (Host, User-Agent)
// give way to the request's of the same name; the body's framing (Content-Length) is always
// the client's.
std::string RequestHead(const std::string& method, const HttpRequest& req, const RequestRoute& route,
                        const std::string& userAgent);

}  // namespace vorta::net
