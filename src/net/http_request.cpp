/*
 * Decides where a request's connection leads and builds the text sent ahead of its body, without
 * any I/O. RouteRequest derives the port, proxy, target form and reuse key from the URL;
 * RequestHead then reads that route to write the target, the Host value and any proxy credentials.
 * Neither repeats the checks of CheckRequest and CheckHeaders, so those must have passed first.
 */
#include "net/http_request.h"

#include <algorithm>

#include "base/base64.h"
#include "net/ws_proxy.h"

namespace vorta::net {

namespace {

// The UTM and the local marking module live on this computer: their traffic never goes to a
// proxy, whatever the environment says.
constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

bool has(const HttpHeaders& hs, std::string_view canonical) {
  return std::any_of(hs.begin(), hs.end(), [&](const HttpHeader& h) { return CanonicalHeaderKey(h.name) == canonical; });
}

void addLine(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += value.empty() ? ":" : ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

Result<RequestRoute> RouteRequest(const std::string& url) {
  auto parsed = ParseURLParts(url);
  if (!parsed) return parsed.error();
  RequestRoute r;
  r.url = std::move(*parsed);
  r.secure = r.url.scheme == "https";
  r.port = r.url.port.empty() ? (r.secure ? "443" : "80") : r.url.port;
  // Loopback hosts skip the proxy lookup altogether, so a bad proxy setting cannot fail their
  // requests.
  if (!NoProxyMatch(kLoopback, r.url.host, r.port)) {
    auto proxy = ProxyForURL(r.url);
    if (!proxy) return Error::Wrap("proxy", proxy.error());
    r.proxy = std::move(*proxy);
  }
  r.absoluteForm = r.proxy && r.proxy->scheme == "http" && !r.secure;
  // The key uses the filled-in port, so http URLs for one host with no port and with ":80" share
  // connections. The proxy is added to keep direct and proxied connections apart.
  r.key = r.url.scheme + "://" + r.url.HostForURL() + ":" + r.port;
  if (r.proxy) r.key += " via " + r.proxy->String();
  return r;
}

std::string RequestHead(const std::string& method, const HttpRequest& req, const RequestRoute& route,
                        const std::string& userAgent) {
  const URLParts& u = route.url;
  // An empty path still needs a target: with the query "x=1" it becomes "/?x=1".
  std::string target = u.path.empty() ? "/" : u.path;
  if (u.hasQuery) target += "?" + u.query;
  if (route.absoluteForm) target = u.scheme + "://" + u.HostPort() + target;

  const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  const bool sendLength = !req.body.empty() || bodyMethod;

  std::string out;
  out.reserve(256);
  out += method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n";
  if (!has(req.headers, "Host")) {
    // The port only when it is not the scheme's own.
    bool defaultPort = u.port.empty() || u.port == (route.secure ? "443" : "80");
    addLine(out, "Host", defaultPort ? u.HostForURL() : u.HostPort());
  }
  if (!userAgent.empty() && !has(req.headers, "User-Agent")) addLine(out, "User-Agent", userAgent);
  // Without absoluteForm this head is addressed to the origin, which must not receive the proxy's
  // credentials.
  if (route.absoluteForm && route.proxy->hasUserinfo) {
    addLine(out, "Proxy-Authorization", "Basic " + Base64Encode(PercentDecode(route.proxy->userinfo)));
  }
  for (const auto& h : req.headers) {
    std::string name = CanonicalHeaderKey(h.name);
    // Framing headers from the caller are dropped because the length written below comes from the
    // actual body; a second, different framing would leave the peer unsure where the body ends.
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;
    addLine(out, h.name, h.value);
  }
  if (sendLength) addLine(out, "Content-Length", std::to_string(req.body.size()));
  out += "\r\n";
  return out;
}

}  // namespace vorta::net
