/*
 * Handle strips the framing headers, then picks a handler by Service. On the UTM path the body is
 * decoded first, then method, path and headers are checked, and only then is the request sent. An
 * answer other than 200 gives tryCache a chance to replace it. Each failure becomes an error frame
 * through errorFrame, so the caller looks at Err before Reply.
 */
#include "proxy/dispatcher.h"

#include "base/base64.h"
#include "docqueue/segment.h"
#include "docqueue/store.h"
#include "net/http_client.h"
#include "utm/client.h"

namespace vorta::proxy {

namespace {

protocol::RPCResult errorFrame(const std::string& id, std::string_view code, std::string message) {
  protocol::RPCResult r;
  r.Err = protocol::Error{std::string(protocol::TypeError), id, std::string(code), std::move(message)};
  return r;
}

bool hasControlBytes(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

// The cloud's method, path and headers go to the UTM as given, but never in a form that could
// split the request or smuggle a second one into the connection.
std::optional<std::string> unsafeRequest(const protocol::RPCRequest& req) {
  if (req.Method.empty()) return "empty method";
  // The loop variable is unsigned because std::isalnum is undefined for negative values. "GET"
  // passes, while "GE T" stops at the space.
  for (unsigned char c : req.Method) {
    bool token = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return "method is not an HTTP token";
  }
  if (hasControlBytes(req.Path)) return "path holds CR, LF or NUL";
  for (const auto& [name, value] : req.Headers) {
    if (hasControlBytes(name) || hasControlBytes(value)) return "header " + name + " holds CR, LF or NUL";
  }
  return std::nullopt;
}

}  // namespace

void DropFramingHeaders(protocol::HeaderMap& headers) {
  static constexpr std::string_view kFraming[] = {"Content-Length", "Transfer-Encoding", "Connection",
                                                  "Keep-Alive",     "Upgrade",           "TE",
                                                  "Trailer"};
  // Both names go through CanonicalHeaderKey, so the table's own spelling need not be the
  // canonical one.
  std::erase_if(headers, [](const auto& h) {
    const std::string name = net::CanonicalHeaderKey(h.first);
    for (auto framing : kFraming) {
      if (name == net::CanonicalHeaderKey(framing)) return true;
    }
    return false;
  });
}

Dispatcher::Dispatcher(std::shared_ptr<const utm::Client> utm, std::shared_ptr<docqueue::Store> store,
                       ChzHandler chz, std::size_t maxUTMAnswer)
    : utm_(std::move(utm)), store_(std::move(store)), chz_(std::move(chz)), maxUTMAnswer_(maxUTMAnswer) {}

protocol::RPCResult Dispatcher::Handle(const Ctx& ctx, protocol::RPCRequest req) const {
  DropFramingHeaders(req.Headers);
  if (req.Service.empty() || req.Service == "utm") return handleUTM(ctx, std::move(req));
  if (req.Service == "chz") {
    // Calling an empty std::function would throw, so its absence is answered here.
    if (!chz_) return errorFrame(req.ID, protocol::CodeChzUnavailable, "marking service is not available");
    return chz_(ctx, req);
  }
  return errorFrame(req.ID, protocol::CodeUnknownService, "неизвестная служба: " + req.Service);
}

protocol::RPCResult Dispatcher::handleUTM(const Ctx& ctx, protocol::RPCRequest&& req) const {
  std::string body;
  if (!req.BodyB64.empty()) {
    // Decoded once, straight into the buffer that is sent; the base64 text goes at once.
    auto decoded = Base64Decode(req.BodyB64);
    if (!decoded) return errorFrame(req.ID, protocol::CodeBadBodyB64, decoded.error().Message());
    body = std::move(*decoded);
    // Assigning a new string gives the buffer back; clear() would keep its capacity during the
    // call.
    req.BodyB64 = std::string();
  }
  if (auto why = unsafeRequest(req)) {
    return errorFrame(req.ID, protocol::CodeUTMUnreachable, "refused before sending: " + *why);
  }
  // Only the body is moved out: ID, Method and Path are read again below.
  auto resp = utm_->Do(ctx, req.Method, req.Path, req.Headers, std::move(body),
                       utm::DoOptions{.bodyLimit = maxUTMAnswer_});
  if (!resp) return errorFrame(req.ID, protocol::CodeUTMUnreachable, resp.error().Message());
  // Tested before the status, so an answer over the limit is refused even when the cache could
  // have replaced it.
  if (resp->truncated) {
    return errorFrame(req.ID, protocol::CodeAgentBusy,
                      "агент перегружен: ответ УТМ больше " + std::to_string(maxUTMAnswer_) +
                          " байт и не передаётся через туннель");
  }
  // A cache miss falls through and the UTM's own status and body are passed on. A failed call has
  // already returned, so it does not reach the cache.
  if (resp->status != 200) {
    if (auto cached = tryCache(req)) {
      protocol::RPCResult r;
      r.Reply = std::move(*cached);
      return r;
    }
  }
  protocol::RPCResult r;
  r.Reply.ID = req.ID;
  r.Reply.Status = resp->status;
  r.Reply.Headers = std::move(resp->headers);
  r.Reply.BodyB64 = Base64Encode(resp->body);
  resp->body = std::string();
  return r;
}

std::optional<protocol::RPCReply> Dispatcher::tryCache(const protocol::RPCRequest& req) const {
  if (!store_ || req.Method != "GET") return std::nullopt;
  std::string_view path = req.Path;
  // Without a '?', find gives npos and substr keeps the whole path.
  path = path.substr(0, path.find('?'));
  // Exactly "", "opt", "out", type, id.
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty pieces are kept: "/opt/out/A/7" gives "", "opt", "out", "A", "7", while a trailing slash
  // adds a sixth, empty piece and the path no longer matches.
  for (;;) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 5 || !parts[0].empty() || parts[1] != "opt" || parts[2] != "out") return std::nullopt;
  if (!docqueue::ValidateSegment(parts[3]) || !docqueue::ValidateSegment(parts[4])) return std::nullopt;
  auto entry = store_->Get(parts[3], parts[4]);
  // A failed lookup and an absent entry both count as a miss.
  if (!entry || !entry->has_value()) return std::nullopt;
  const docqueue::CacheEntry& e = **entry;
  protocol::RPCReply reply;
  reply.ID = req.ID;
  reply.Status = e.utmStatus;
  reply.Headers = e.utmHeaders;
  // Replaces a stored header of the same name, if there is one.
  reply.Headers["X-Served-From-Cache"] = "1";
  // Already base64 in the entry, so it is not encoded again.
  reply.BodyB64 = e.bodyB64;
  return reply;
}

}  // namespace vorta::proxy
