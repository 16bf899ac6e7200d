// The client on Asio: every request runs on one connection of the client's pool (or a new
// one), in the calling task, under one deadline (the client's and the request's limits) and
// the context's cancellation, which close the connection at once. A connection goes back to
// the pool only after a whole answer that allows keeping it; a pooled connection that the server
// closed meanwhile is noticed before use, and one that dies on the request before any answer
// byte is replaced once for a request that may safely be sent twice.

#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/timefmt.h"
#include "net/http_conn.h"
#include "net/http_request.h"
#include "net/http_response_reader.h"
#include "net/tls_client.h"

namespace vorta::net {

namespace {

// An idle connection older than this is closed rather than reused: servers drop idle
// keep-alive connections after a minute or so, and an old one is likely gone.
constexpr Clock::duration kIdleMaxAge = std::chrono::seconds(50);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr int kMaxRedirects = 10;

bool idempotent(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

bool asksToClose(const HttpHeaders& headers) {
  for (const auto& h : headers) {
    if (CanonicalHeaderKey(h.name) != "Connection") continue;
    std::string v = h.value;
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (v.find("close") != std::string::npos) return true;
  }
  return false;
}

// What one exchange on one connection gave.
struct Exchange {
  std::optional<HttpResponse> resp;  // the header block arrived whole
  std::optional<Error> err;          // the cause, without the request's name
  bool answered = false;             // at least one byte of an answer arrived
  bool keep = false;                 // the connection may carry another request
};

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions opts;
  std::mutex mu;
  std::vector<std::unique_ptr<HttpConn>> idle;  // oldest first

  // The newest idle connection with this key that still looks usable, or none.
  std::unique_ptr<HttpConn> take(const std::string& key) {
    std::vector<std::unique_ptr<HttpConn>> dropped;  // closed outside the lock
    std::lock_guard lk(mu);
    const auto now = Clock::now();
    std::erase_if(idle, [&](std::unique_ptr<HttpConn>& c) {
      if (now - c->idleSince <= kIdleMaxAge) return false;
      dropped.push_back(std::move(c));
      return true;
    });
    for (auto it = idle.rbegin(); it != idle.rend();) {
      if ((*it)->Key() != key) {
        ++it;
        continue;
      }
      std::unique_ptr<HttpConn> c = std::move(*it);
      it = std::make_reverse_iterator(idle.erase(std::next(it).base()));
      if (c->StillUsable()) return c;
      dropped.push_back(std::move(c));
    }
    return nullptr;
  }

  void give(std::unique_ptr<HttpConn> c) {
    if (opts.maxIdle == 0) return;
    c->idleSince = Clock::now();
    std::unique_ptr<HttpConn> dropped;  // closed outside the lock
    std::lock_guard lk(mu);
    idle.push_back(std::move(c));
    if (idle.size() > opts.maxIdle) {
      dropped = std::move(idle.front());
      idle.erase(idle.begin());
    }
  }

  Result<std::unique_ptr<HttpConn>> fresh(const RequestRoute& route) {
    std::shared_ptr<boost::asio::ssl::context> tls;
    if (route.secure) {
      auto shared = SharedClientTlsContext(opts.caFile);
      if (!shared) return shared.error();
      tls = *shared;
    }
    return std::make_unique<HttpConn>(route.key, std::move(tls));
  }

  // One request and its answer, without following a redirect. limit is what set the deadline.
  Result<HttpResponse> once(const Ctx& ctx, const std::string& method, const HttpRequest& req,
                            std::optional<Clock::time_point> deadline, Clock::duration limit);
};

namespace {

// Sends the request on c (opening it first when new) and reads the answer.
Exchange exchange(HttpConn& c, const RequestRoute& route, std::string_view head, const HttpRequest& req,
                  bool headRequest) {
  Exchange x;
  if (!c.IsOpen()) {
    // Through an HTTP proxy a plain request goes to the proxy itself; anything else through a
    // tunnel to the origin.
    auto r = route.absoluteForm ? c.Open(route.proxy->host, route.proxy->port, std::nullopt)
                                : c.Open(route.url.host, route.port, route.proxy);
    if (!r) {
      x.err = r.error();
      return x;
    }
  }
  if (auto ec = c.Write(head, req.body)) {
    x.err = Error::New("write: " + ec.message());
    return x;
  }
  ResponseReader reader(headRequest, req.bodyLimit);
  std::array<char, kReadChunk> chunk;
  std::string pending;  // bytes read but not yet used by the reader
  while (!reader.Done()) {
    std::size_t n = 0;
    auto ec = c.ReadSome(chunk.data(), chunk.size(), n);
    if (n > 0) x.answered = true;
    // Most reads are used whole straight from the chunk; only a cut header line waits.
    const bool fromPending = !pending.empty();
    std::string_view data(chunk.data(), n);
    if (fromPending) {
      pending.append(data);
      data = pending;
    }
    auto used = reader.Feed(data);
    if (!used) {
      x.err = used.error();
      break;
    }
    if (fromPending) {
      pending.erase(0, *used);
    } else {
      pending.assign(data.substr(*used));
    }
    if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
      // The end of the stream ends a body that runs until the close.
      if (auto end = reader.FeedEnd(); !end) x.err = end.error();
      break;
    }
    if (ec) {
      x.err = Error::New(ec.message());
      break;
    }
  }
  if (reader.HeaderDone()) x.resp = std::move(reader.Response());
  // Bytes beyond the answer would be read as the next one's: such a connection is not kept.
  x.keep = !x.err && pending.empty() && reader.KeepAlive() && !asksToClose(req.headers);
  return x;
}

}  // namespace

Result<HttpResponse> HttpClient::Impl::once(const Ctx& ctx, const std::string& method, const HttpRequest& req,
                                            std::optional<Clock::time_point> deadline, Clock::duration limit) {
  auto route = RouteRequest(req.url);
  if (!route) return route.error();
  const std::string head = RequestHead(method, req, *route, opts.userAgent);
  const bool headRequest = method == "HEAD";

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<HttpConn> c = attempt == 0 ? take(route->key) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      auto made = fresh(*route);
      if (!made) return made.error();
      c = std::move(*made);
    }
    c->Steps().Arm(ctx, deadline, [conn = c.get()] { conn->Abort(); });
    Exchange x = exchange(*c, *route, head, req, headRequest);
    c->Steps().Disarm();
    const bool canceled = c->Steps().Canceled();
    const bool timedOut = c->Steps().TimedOut();
    if (x.keep && !canceled && !timedOut) give(std::move(c));
    c.reset();
    if (!x.err) return std::move(*x.resp);
    // A kept-alive connection that the server closed just as this request went out: the
    // request never arrived, or no answer started; try once more on a new connection.
    if (reused && !x.answered && !canceled && !timedOut && idempotent(method)) continue;

    Error cause = *x.err;
    if (canceled) {
      Error reason = ctx->Err();
      cause = reason.Message().empty() ? ErrCanceled : reason;
    } else if (timedOut) {
      cause = Error::Wrapped("timed out after " + FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)),
                             ErrDeadlineExceeded);
    }
    if (x.resp) {
      x.resp->bodyErr = cause;
      return std::move(*x.resp);
    }
    return cause;
  }
}

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next request of a redirect: an absolute http(s) URL or a path on the same origin. 303,
// and 301/302 after a POST, continue with a GET without a body. Credentials do not follow to
// another origin.
std::optional<HttpRequest> redirected(const HttpRequest& req, std::string& method, const HttpResponse& resp) {
  auto location = resp.headers.find("Location");
  if (location == resp.headers.end() || location->second.empty()) return std::nullopt;
  auto from = ParseURLParts(req.url);
  if (!from) return std::nullopt;
  std::string next = location->second;
  if (next.front() == '/' && next.rfind("//", 0) != 0) next = from->scheme + "://" + from->HostPort() + next;
  HttpRequest out = req;
  out.url = next;
  if (!CheckRequest(out)) return std::nullopt;
  auto to = ParseURLParts(next);
  if (to->scheme != from->scheme || to->HostPort() != from->HostPort()) {
    std::erase_if(out.headers, [](const HttpHeader& h) {
      auto name = CanonicalHeaderKey(h.name);
      return name == "Authorization" || name == "Cookie" || name == "Host";
    });
  }
  if (resp.status == 303 || ((resp.status == 301 || resp.status == 302) && method == "POST")) {
    if (method != "HEAD") method = "GET";
    out.body.clear();
    std::erase_if(out.headers, [](const HttpHeader& h) { return CanonicalHeaderKey(h.name) == "Content-Type"; });
  }
  return out;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::Options() const { return impl_->opts; }

Result<HttpResponse> HttpClient::Do(const Ctx& ctx, const HttpRequest& req) const {
  std::string method = req.method.empty() ? std::string("GET") : req.method;
  const std::string what = method + " " + req.url;
  if (auto r = CheckRequest(req); !r) return Error::Wrap(what, r.error());
  if (auto r = CheckHeaders(req.headers); !r) return Error::Wrap(what, r.error());
  if (ctx->Done()) return Error::Wrap(what, ctx->Err());

  // One deadline for the whole request, redirects included.
  std::optional<Clock::duration> limit;
  if (impl_->opts.timeout > Clock::duration::zero()) limit = impl_->opts.timeout;
  if (req.timeout) limit = limit ? std::min(*limit, *req.timeout) : *req.timeout;
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;

  HttpRequest current = req;
  for (int hop = 0;; ++hop) {
    auto r = impl_->once(ctx, method, current, deadline, limit.value_or(Clock::duration::zero()));
    if (!r) return Error::Wrap(what, r.error());
    if (r->bodyErr) r->bodyErr = Error::Wrap(what, *r->bodyErr);
    if (!impl_->opts.followRedirects || !isRedirect(r->status) || r->bodyErr || hop == kMaxRedirects) return r;
    auto next = redirected(current, method, *r);
    if (!next) return r;
    current = std::move(*next);
  }
}

}  // namespace vorta::net
