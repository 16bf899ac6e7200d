/*
 * Turns a method, path, headers and body into one HTTP request against a fixed base URL, and folds
 * the outcome into either a response or an error prefixed with the stage that failed. The version
 * check is an ordinary GET through the same path under a shorter deadline. Methods are const and
 * build their request locally, so concurrent calls share only the HTTP client.
 */
#include "utm/client.h"

#include "utm/version.h"

namespace vorta::utm {

namespace {

bool isHost(std::string_view name) {
  if (name.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "host"[i]) return false;
  }
  return true;
}

}  // namespace

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

Client NewClient(std::string_view baseURL, Clock::duration httpTimeout) {
  Client c;
  c.BaseURL = TrimTrailingSlashes(baseURL);
  c.HTTP = std::make_shared<const net::HttpClient>(net::HttpClientOptions{.timeout = httpTimeout});
  return c;
}

Result<Response> Client::Do(const Ctx& ctx, std::string_view method, std::string path,
                            const Headers& headers, std::string body, const DoOptions& opts) const {
  // An empty path becomes "/"; BaseURL has no trailing slash, so the join yields exactly one.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = BaseURL + path;
  req.body = std::move(body);
  req.bodyLimit = opts.bodyLimit;
  if (auto r = net::CheckRequest(req); !r) return Error::Wrap("build request", r.error());
  if (!HTTP) return Error::New("build request: no HTTP client");

  // The request keeps its own Host: the UTM is addressed by BaseURL, whatever the caller sent.
  for (const auto& [name, value] : headers) {
    if (isHost(name)) continue;
    // The caller's map tells "Accept" from "accept", but both become one header here; the later in
    // map order, "accept", sets the value.
    std::string key = net::CanonicalHeaderKey(name);
    bool replaced = false;
    for (auto& h : req.headers) {
      if (h.name == key) {
        h.value = value;
        replaced = true;
      }
    }
    if (!replaced) req.headers.push_back({std::move(key), value});
  }

  auto r = HTTP->Do(ctx, req);
  if (!r) return Error::Wrap("utm http", r.error());
  // A status may have arrived, but a broken body still makes the call fail; a body cut at
  // bodyLimit is reported through truncated instead.
  if (r->bodyErr) return Error::Wrap("read utm response", *r->bodyErr);
  return Response{r->status, std::move(r->headers), std::move(r->body), r->truncated};
}

Result<std::string> Client::Reachable(const Ctx& ctx) const {
  auto [dctx, cancel] = WithTimeout(ctx, ReachableTimeout);
  auto r = Do(dctx, "GET", "/info/version", {}, {});
  // Safe before r is examined, since Do returns the body as a finished string.
  cancel();
  if (!r) return r.error();
  if (r->status != 200) return Error::New("HTTP " + std::to_string(r->status));
  return extractVersion(trimSpace(r->body));
}

}  // namespace vorta::utm
