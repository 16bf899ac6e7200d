// HttpServer on Boost.Beast: an acceptor, a small pool of I/O threads, one coroutine per
// connection (on its own strand) and the worker pool for handlers that block.

#include "net/http_server.h"


#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/task_pool.h"
#include "net/host_port.h"
#include "net/tls_server_context.h"
#include "net/socket_error.h"
#include "net/socket_peek.h"

namespace vorta::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 2048;
// After an accept failure (for example no file descriptors left), wait before the next try
// instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// A connection closed with request bytes still unread would reset, and the client could lose
// the answer: after the answer the server reads and drops what still comes, for this long.
constexpr auto kLingerOnClose = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256u << 10;
constexpr auto kTLSCloseWait = std::chrono::seconds(1);
// After the grace of a shutdown, how long the forcibly closed connections get to wind down.
constexpr auto kAbortWait = std::chrono::seconds(1);

enum ConnState : int {
  kIdle,     // waiting for the first byte of a request (new or kept-alive connection)
  kHead,     // receiving a request head (or a TLS handshake)
  kBusy,     // reading a body, handling, writing the answer
  kClosing,  // evicted or closed by the shutdown
};

std::string pathOf(std::string_view target) {
  // An absolute-form target ("http://host/path") is reduced to its path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      const size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  return std::string(target.substr(0, target.find('?')));
}

std::string endpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// A connection as the acceptor and the shutdown see it.
class Conn {
 public:
  virtual ~Conn() = default;
  // Closes the connection at once and ends its request's context; from any thread.
  virtual void Abort() = 0;

  std::atomic<int> state{kIdle};
  std::list<std::shared_ptr<Conn>>::iterator pos;
};

}  // namespace

// What the connections share with the server: settings, the router, the worker pool and the
// list of open connections.
struct ServerCore {
  HttpServerOptions opts;
  Router router;
  std::optional<TaskPool> workers;  // emptied (and joined) by the shutdown
  Ctx base;
  CancelFn cancelAll;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable changed;
  std::list<std::shared_ptr<Conn>> conns;  // in accept order: the first is the oldest

  ServerCore(HttpServerOptions o, Router r) : opts(std::move(o)), router(std::move(r)) {
    workers.emplace(opts.workers);
    std::tie(base, cancelAll) = WithCancel(Context::Background());
  }

  // Whether a new connection may be served; at the cap, closes the oldest connection that has
  // not sent a whole request head to make room.
  bool admit() {
    std::lock_guard lk(mu);
    // Evicted connections are gone a moment later; a flood faster than that is refused, so the
    // list never holds more than twice the cap.
    if (stopping || conns.size() >= 2 * opts.maxConnections) return false;
    std::size_t open = 0;
    for (const auto& c : conns) open += c->state.load() != kClosing ? 1 : 0;
    if (open < opts.maxConnections) return true;
    for (const auto& c : conns) {
      for (int from : {kIdle, kHead}) {
        int expected = from;
        if (c->state.compare_exchange_strong(expected, kClosing)) {
          c->Abort();
          return true;
        }
      }
    }
    return false;
  }

  void add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    c->pos = conns.insert(conns.end(), c);
  }

  void remove(Conn* c) {
    std::lock_guard lk(mu);
    conns.erase(c->pos);
    changed.notify_all();
  }
};

namespace {

// One connection. Until its client sends a first byte it holds only the socket: the stream
// (and for TLS the TLS state, several kilobytes) is made when there is something to read, so a
// flood of idle connections costs little.
template <bool TLS>
class Session final : public Conn, public std::enable_shared_from_this<Session<TLS>> {
 public:
  using Stream = std::conditional_t<TLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Executor = tcp::socket::executor_type;

  Session(std::shared_ptr<ServerCore> core, tcp::socket socket, std::string remote, asio::ssl::context* tls)
      : core_(std::move(core)),
        executor_(socket.get_executor()),
        socket_(std::move(socket)),
        tls_(tls),
        remote_(std::move(remote)),
        accepted_(Clock::now()),
        handlerDone_(executor_) {}

  void Abort() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      self->state = kClosing;
      self->closeSocket();
      self->endRequest();
      self->handlerDone_.cancel();
    });
  }

  Executor GetExecutor() const { return executor_; }

  asio::awaitable<void> Run() {
    co_await serve();
    co_await closeGracefully();
    closeSocket();
    core_->remove(this);
  }

 private:
  beast::tcp_stream& tcpStream() { return beast::get_lowest_layer(*stream_); }

  void closeSocket() {
    error_code ignored;
    if (stream_) {
      tcpStream().socket().close(ignored);
    } else {
      socket_.close(ignored);
    }
  }

  void endRequest() {
    if (cancelRequest_) cancelRequest_();
  }

  // Waits until the client sends something; false when the deadline passes first or the client
  // closed without sending anything.
  asio::awaitable<bool> firstBytes(Clock::time_point deadline) {
    handlerDone_.expires_at(deadline);
    handlerDone_.async_wait([self = this->shared_from_this()](error_code ec) {
      error_code ignored;
      if (!ec) self->socket_.cancel(ignored);  // a moved-from socket just reports an error
    });
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kNoThrow);
    handlerDone_.cancel();
    if (ec) co_return false;
    co_return PeekSocket(socket_.native_handle()) == PeekResult::Data;
  }

  asio::awaitable<void> serve() {
    const auto headDeadline = accepted_ + core_->opts.readHeaderTimeout;
    if (!co_await firstBytes(headDeadline)) co_return;
    if constexpr (TLS) {
      stream_.emplace(beast::tcp_stream(std::move(socket_)), *tls_);
    } else {
      stream_.emplace(std::move(socket_));
    }
    tcpStream().expires_at(headDeadline);
    if constexpr (TLS) {
      auto [ec] = co_await stream_->async_handshake(asio::ssl::stream_base::server, kNoThrow);
      if (ec) co_return;
    }
    for (bool first = true;; first = false) {
      // The first byte of the next request: within the header time-out on a new connection,
      // within the idle time-out on a kept-alive one.
      if (buf_.size() == 0) {
        if (!first) tcpStream().expires_after(core_->opts.idleTimeout);
        if (!co_await readSome()) co_return;
      }
      int idle = kIdle;
      if (!state.compare_exchange_strong(idle, kHead)) co_return;  // evicted or shut down
      const auto start = Clock::now();
      tcpStream().expires_at(first ? headDeadline : start + core_->opts.readHeaderTimeout);

      std::size_t headLen = 0;
      while ((headLen = headLength()) == 0) {
        if (buf_.size() >= core_->opts.headerLimit) {
          co_await writeAnswer(PlainTextAnswer(431, "431 Request Header Fields Too Large"), false, 11);
          co_return;
        }
        if (!co_await readSome()) co_return;
      }
      int head = kHead;
      if (!state.compare_exchange_strong(head, kBusy)) co_return;

      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(headLen + 1));
      parser.body_limit(boost::none);  // decided below, once the head is known
      parser.eager(false);
      error_code ec;
      parser.put(asio::buffer(buf_.data().data(), headLen), ec);
      if (ec || !parser.is_header_done()) {
        co_await writeAnswer(PlainTextAnswer(400, "400 Bad Request"), false, 11);
        co_return;
      }
      auto req = std::make_shared<ServerRequest>(headOf(parser.get(), headLen));
      buf_.consume(headLen);
      const unsigned version = parser.get().version();
      const auto writeDeadline = Clock::now() + core_->opts.writeTimeout;
      bool keepAlive = parser.get().keep_alive();

      Dispatch d;
      try {
        d = core_->router(*req);
      } catch (...) {
        d = Dispatch::Answer(PlainTextAnswer(500, "500 Internal Server Error"));
      }

      ServerResponse resp;
      if (!d.handler) {
        resp = std::move(d.answer);
        keepAlive = keepAlive && parser.is_done();  // an unread body ends the connection
      } else {
        if (!parser.is_done()) {
          tcpStream().expires_at(start + core_->opts.readTimeout);
          if (!co_await readBody(parser, *req)) co_return;
          keepAlive = keepAlive && !req->bodyTooLarge;
        }
        auto answered = co_await handle(std::move(d), req, writeDeadline);
        if (!answered) co_return;
        resp = std::move(*answered);
      }
      keepAlive = keepAlive && !core_->stopping;
      tcpStream().expires_at(writeDeadline);
      if (!co_await writeAnswer(std::move(resp), keepAlive, version) || !keepAlive) co_return;
      // An idle connection keeps no large buffer.
      if (buf_.size() == 0) buf_.shrink_to_fit();
      state = kIdle;
      if (core_->stopping) co_return;
    }
  }

  // Reads more bytes into the buffer; false when the connection ended or timed out.
  asio::awaitable<bool> readSome() {
    auto [ec, n] = co_await stream_->async_read_some(buf_.prepare(kReadChunk), kNoThrow);
    buf_.commit(n);
    co_return !ec;
  }

  // Length of the request head in the buffer (through the empty line), 0 when incomplete.
  std::size_t headLength() const {
    std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
    const size_t end = data.find("\r\n\r\n");
    return end == std::string_view::npos ? 0 : end + 4;
  }

  ServerRequest headOf(const http::request<http::string_body>& m, std::size_t headLen) {
    ServerRequest r;
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    r.path = pathOf(r.target);
    for (const auto& f : m) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    r.remoteAddr = remote_;
    r.rawHead.assign(static_cast<const char*>(buf_.data().data()), headLen);
    return r;
  }

  // Reads the body into req (up to the limit); false when the connection broke or timed out.
  asio::awaitable<bool> readBody(http::request_parser<http::string_body>& parser, ServerRequest& req) {
    const auto limit = core_->opts.bodyLimit;
    if (parser.content_length() && *parser.content_length() > limit) {
      req.bodyTooLarge = true;
      co_return true;
    }
    parser.body_limit(limit);
    auto expect = parser.get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(kContinue), kNoThrow);
      if (ec) co_return false;
    }
    auto [ec, n] = co_await http::async_read(*stream_, buf_, parser, kNoThrow);
    if (ec == http::error::body_limit) {
      req.bodyTooLarge = true;
      co_return true;
    }
    if (ec) co_return false;
    req.body = std::move(parser.get().body());
    co_return true;
  }

  // Runs the handler where the router said; nullopt when the answer can no longer be sent (the
  // write time-out passed first, or the connection was closed meanwhile).
  asio::awaitable<std::optional<ServerResponse>> handle(Dispatch d, std::shared_ptr<ServerRequest> req,
                                                        Clock::time_point writeDeadline) {
    ServerResponse out;
    if (d.where == Dispatch::Where::IOThread) {
      // Quick handlers never wait, so they share the server's context instead of one of their own.
      req->ctx = core_->base;
      runHandler(d.handler, *req, out);
      co_return out;
    }
    auto [ctx, cancel] = WithCancel(core_->base);
    req->ctx = ctx;
    cancelRequest_ = cancel;
    auto result = std::make_shared<ServerResponse>();
    auto run = [handler = std::move(d.handler), req, result] { runHandler(handler, *req, *result); };

    const std::uint64_t turn = ++turn_;
    handlerFinished_ = false;
    handlerDone_.expires_at(writeDeadline);
    watchPeer(turn);
    core_->workers->Submit([run = std::move(run), self = this->shared_from_this(), turn] {
      run();
      asio::post(self->executor_, [self, turn] {
        if (turn != self->turn_) return;
        self->handlerFinished_ = true;
        self->handlerDone_.cancel();
      });
    });
    co_await handlerDone_.async_wait(kNoThrow);
    ++turn_;  // a late watch result or completion belongs to this request only
    error_code ignored;
    tcpStream().socket().cancel(ignored);  // the peer watch
    cancel();
    cancelRequest_ = nullptr;
    if (!handlerFinished_ || state == kClosing) co_return std::nullopt;
    co_return std::move(*result);
  }

  static void runHandler(const ServerHandler& handler, const ServerRequest& req, ServerResponse& out) {
    try {
      handler(req, out);
    } catch (...) {
      out = PlainTextAnswer(500, "500 Internal Server Error");
    }
  }

  // While a handler runs, a client that goes away ends the request's context, so the checks
  // and sends it started stop early.
  void watchPeer(std::uint64_t turn) {
    tcpStream().socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), turn](error_code ec) {
      if (ec || turn != self->turn_) return;
      const PeekResult peek = PeekSocket(self->tcpStream().socket().native_handle());
      if (peek == PeekResult::Closed || peek == PeekResult::Failed) {
        self->endRequest();
      } else if (peek == PeekResult::Empty) {
        self->watchPeer(turn);
      }
      // Data: the client already sends its next request; it is read after this answer.
    });
  }

  asio::awaitable<bool> writeAnswer(ServerResponse r, bool keepAlive, unsigned version) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    for (auto& h : r.headers) res.insert(h.name, h.value);
    res.body() = std::move(r.body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(*stream_, res, kNoThrow);
    if (!keepAlive) lingering_ = true;
    co_return !ec;
  }

  // Ends the connection so that the client receives everything written: TLS sends its
  // close_notify; then the sending side is shut and what the client still sends is read and
  // dropped for a short while, so that unread request bytes do not turn the close into a reset.
  asio::awaitable<void> closeGracefully() {
    if (state == kClosing || !lingering_) co_return;
    if constexpr (TLS) {
      tcpStream().expires_after(kTLSCloseWait);
      co_await stream_->async_shutdown(kNoThrow);
      co_return;
    } else {
      error_code ec;
      tcpStream().socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) co_return;
      tcpStream().expires_after(kLingerOnClose);
      std::size_t drained = 0;
      while (drained < kLingerBytes) {
        buf_.clear();
        auto [rec, n] = co_await stream_->async_read_some(buf_.prepare(kReadChunk), kNoThrow);
        if (rec) break;
        drained += n;
      }
    }
  }

  std::shared_ptr<ServerCore> core_;
  Executor executor_;
  tcp::socket socket_;  // until the stream is made from it
  asio::ssl::context* tls_;
  std::optional<Stream> stream_;
  std::string remote_;
  Clock::time_point accepted_;
  beast::flat_buffer buf_;
  bool lingering_ = false;  // the answer was sent with "Connection: close"

  // The running request (touched on the connection's strand only).
  asio::steady_timer handlerDone_;
  CancelFn cancelRequest_;
  std::uint64_t turn_ = 0;
  bool handlerFinished_ = false;
};

}  // namespace

class HttpServer::Impl {
 public:
  Impl(HttpServerOptions opts, Router router)
      : core_(std::make_shared<ServerCore>(std::move(opts), std::move(router))),
        acceptor_(asio::make_strand(ioc_)),
        work_(asio::make_work_guard(ioc_)) {}

  ~Impl() { Shutdown(Clock::duration::zero()); }

  Result<void> listen() {
    const auto& opts = core_->opts;
    if (opts.tls) {
      auto ctx = NewTLSServerContext(*opts.tls);
      if (!ctx) return Error::Wrap("tls", ctx.error());
      tls_ = std::move(*ctx);
    }
    auto ep = resolve(opts.addr);
    if (!ep) return Error::Wrap("listen tcp " + opts.addr, ep.error());
    error_code ec;
    if (auto r = bind(*ep, ec); !r) return Error::Wrap("listen tcp " + opts.addr, r.error());
    local_ = endpointText(acceptor_.local_endpoint(ec));
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
    const int n = std::max(1, opts.ioThreads);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
    return {};
  }

  const std::string& localAddr() const { return local_; }

  std::size_t connections() const {
    std::lock_guard lk(core_->mu);
    return core_->conns.size();
  }

  void Shutdown(Clock::duration grace) {
    if (done_.exchange(true)) return;
    std::vector<std::shared_ptr<Conn>> open;
    {
      std::lock_guard lk(core_->mu);
      core_->stopping = true;
      open.assign(core_->conns.begin(), core_->conns.end());
    }
    asio::post(acceptor_.get_executor(), [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
    // Idle connections go at once; busy ones close after their answer.
    for (const auto& c : open) {
      int idle = kIdle;
      if (c->state.compare_exchange_strong(idle, kClosing)) c->Abort();
    }
    std::unique_lock lk(core_->mu);
    if (!core_->changed.wait_for(lk, grace, [this] { return core_->conns.empty(); })) {
      for (const auto& c : core_->conns) c->Abort();
      core_->cancelAll();
      core_->changed.wait_for(lk, kAbortWait, [this] { return core_->conns.empty(); });
    }
    lk.unlock();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // No connection code runs any more: what is left goes with the I/O context.
    core_->cancelAll();
    core_->workers.reset();
    std::lock_guard relk(core_->mu);
    core_->conns.clear();
  }

 private:
  // The address to bind: an IP literal, a host name (its first address), or every interface
  // (IPv6 and IPv4 together where the system allows) for an empty host.
  Result<tcp::endpoint> resolve(const std::string& addr) {
    auto hp = SplitHostPort(addr);
    if (!hp) return Error::New("address " + addr + ": missing port in address");
    unsigned port = 0;
    for (char c : hp->port) {
      if (c < '0' || c > '9' || (port = port * 10 + static_cast<unsigned>(c - '0')) > 65535) {
        return Error::New("address " + addr + ": invalid port");
      }
    }
    const auto p = static_cast<unsigned short>(port);
    if (hp->host.empty()) return tcp::endpoint(tcp::v6(), p);
    error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) return tcp::endpoint(ip, p);
    tcp::resolver resolver(ioc_);
    auto found = resolver.resolve(hp->host, hp->port, ec);
    if (ec || found.empty()) return Error::New("lookup " + hp->host + ": " + (ec ? ec.message() : "no such host"));
    return found.begin()->endpoint();
  }

  Result<void> bind(tcp::endpoint ep, error_code& ec) {
    const bool anyV6 = ep.address().is_v6() && ep.address().is_unspecified();
    acceptor_.open(ep.protocol(), ec);
    if (ec && anyV6) {  // no IPv6 on this machine: every IPv4 interface
      ep = tcp::endpoint(tcp::v4(), ep.port());
      acceptor_.open(ep.protocol(), ec);
    }
    if (ec) return Error::Wrap("socket", SocketError(ec.value()));
    if (anyV6 && ep.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
#if defined(_WIN32)
    // Windows lets a second socket with SO_REUSEADDR take over a port that is in use; exclusive
    // use keeps another program from taking the listener's port (and makes a busy port fail).
    acceptor_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    // A restart may bind while connections of the last run still wait out TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    acceptor_.bind(ep, ec);
    if (ec) return Error::Wrap("bind", SocketError(ec.value()));
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::Wrap("listen", SocketError(ec.value()));
    return {};
  }

  asio::awaitable<void> acceptLoop() {
    asio::steady_timer pause(acceptor_.get_executor());
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), kNoThrow);
      if (core_->stopping || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        pause.expires_after(kAcceptRetry);
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      if (!core_->admit()) {
        error_code ignored;
        socket.close(ignored);
        continue;
      }
      error_code peerEc;
      auto remote = socket.remote_endpoint(peerEc);
      std::string remoteText = peerEc ? std::string() : endpointText(remote);
      socket.set_option(tcp::no_delay(true), peerEc);
      if (tls_) {
        start(std::make_shared<Session<true>>(core_, std::move(socket), std::move(remoteText), &*tls_));
      } else {
        start(std::make_shared<Session<false>>(core_, std::move(socket), std::move(remoteText), nullptr));
      }
    }
  }

  // The coroutine holds its session until it ends.
  template <class S>
  static asio::awaitable<void> runSession(std::shared_ptr<S> s) {
    co_await s->Run();
  }

  template <class S>
  void start(const std::shared_ptr<S>& s) {
    core_->add(s);
    asio::co_spawn(s->GetExecutor(), runSession(s), asio::detached);
  }

  asio::io_context ioc_;  // first: destroyed last, after everything that uses it
  std::shared_ptr<ServerCore> core_;
  std::optional<asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::string local_;
  std::atomic<bool> done_{false};
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions opts, Router router) {
  auto impl = std::make_unique<Impl>(std::move(opts), std::move(router));
  if (auto r = impl->listen(); !r) return r.error();
  return std::make_unique<HttpServer>(std::move(impl));
}

std::string HttpServer::LocalAddr() const { return impl_->localAddr(); }

std::size_t HttpServer::Connections() const { return impl_->connections(); }

void HttpServer::Shutdown(Clock::duration grace) { impl_->Shutdown(grace); }

}  // namespace vorta::net
