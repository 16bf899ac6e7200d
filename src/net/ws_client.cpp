#include "net/ws_client.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/timefmt.h"
#include "net/dialer.h"
#include "net/io_steps.h"
#include "net/resolver.h"
#include "net/tcp_progress.h"
#include "net/tls_client.h"

namespace vorta::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class WsConn::Impl {
 public:
  virtual ~Impl() = default;
  virtual Result<WsMessage> read() = 0;
  virtual void write(std::span<const std::string_view> pieces, bool binary, std::shared_ptr<const void> keep,
                     WsConn::WriteDone done) = 0;
  virtual void close(Clock::duration timeout) = 0;
  virtual void abort() = 0;
};

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using DialOutcome = boost::system::result<void, WsDialError>;

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

template <class Ws>
class Session final : public WsConn::Impl {
 public:
  static constexpr bool kTLS = std::is_same_v<Ws, TlsWs>;

  // tls: the shared client context (wss only).
  explicit Session(std::shared_ptr<ssl::context> tls)
      : work_(asio::make_work_guard(ioc_)), tls_(std::move(tls)), writeTimer_(ioc_), resolver_(ioc_), steps_(ioc_) {
    if constexpr (kTLS) {
      ws_.emplace(ioc_, *tls_);
    } else {
      ws_.emplace(ioc_);
    }
  }

  ~Session() override {
    if (thread_.joinable()) {
      aborted_ = true;
      asio::post(ioc_, [this] {
        abortNow();
        ioc_.stop();
      });
      thread_.join();
    }
  }

  DialOutcome dial(const Ctx& ctx, const URLParts& u, const std::optional<URLParts>& proxy,
                   const WsDialOptions& o) {
    steps_.Arm(ctx, Clock::now() + o.HandshakeTimeout, [this] { abortNow(); });
    auto out = dialSteps(ctx, u, proxy, o);
    steps_.Disarm();
    if (out.has_error()) return out;
    readNext();  // runs once the I/O thread runs
    thread_ = std::thread([this] { ioc_.run(); });
    return out;
  }

  Result<WsMessage> read() override {
    std::lock_guard rl(readMu_);
    std::unique_lock lk(inboxMu_);
    inboxReady_.wait(lk, [this] { return !inbox_.empty(); });
    if (inbox_.front().has_error()) return inbox_.front().error();  // the end: it stays
    Result<WsMessage> m = std::move(inbox_.front());
    inbox_.pop_front();
    if (m.has_value()) inboxBytes_ -= m->data.size();
    if (readPaused_ && !inboxFullLocked()) {
      readPaused_ = false;
      asio::post(ioc_, [this] { readNext(); });
    }
    return m;
  }

  void write(std::span<const std::string_view> pieces, bool binary, std::shared_ptr<const void> keep,
             WsConn::WriteDone done) override {
    auto w = std::make_shared<PendingWrite>();
    w->buffers.reserve(pieces.size());
    std::size_t bytes = 0;
    for (auto p : pieces) {
      w->buffers.emplace_back(p.data(), p.size());
      bytes += p.size();
    }
    w->binary = binary;
    w->limit = writeDeadline(bytes);
    w->keep = std::move(keep);
    w->done = std::move(done);
    // Writers queue up on the I/O thread, which sends their messages back to back; no writer
    // holds a lock while another's message is on its way.
    asio::post(ioc_, [this, w] {
      writes_.push_back(w);
      if (!writing_) writeNext();
    });
  }

  void close(Clock::duration timeout) override {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(ioc_, [this, done] {
      if (writing_ || aborted_) {  // no close frame in the middle of a message
        done->set_value();
        return;
      }
      ws_->async_close(websocket::close_code::normal, [done](error_code) { done->set_value(); });
    });
    fut.wait_for(timeout);
    abort();
  }

  void abort() override {
    aborted_ = true;
    asio::post(ioc_, [this] { abortNow(); });
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(*ws_).socket(); }

  // The time a write of bytes may take where progress cannot be seen: the base limit plus the
  // bytes at the minimum rate.
  Clock::duration writeDeadline(std::size_t bytes) const {
    using namespace std::chrono;
    const auto atRate = duration_cast<Clock::duration>(
        duration<double>(static_cast<double>(bytes) / static_cast<double>(std::max<std::size_t>(writeMinRate_, 1))));
    return writeTimeout_ + atRate;
  }

  // The messages read ahead are bounded by count and size (a single large message may pass the
  // size, then reading pauses until the reader has taken it).
  static constexpr std::size_t kReadAhead = 8;
  static constexpr std::size_t kReadAheadBytes = std::size_t{1} << 20;

  bool inboxFullLocked() const { return inbox_.size() >= kReadAhead || inboxBytes_ >= kReadAheadBytes; }

  // I/O thread: reads the next message into the inbox, and goes on reading while the reader
  // keeps up, so that a message that arrives while the reader is busy is waiting for it, without
  // a round trip between the two threads per message. Reading stops at the first failure, which
  // the reader gets after the messages before it.
  void readNext() {
    // Read straight into the string that is handed out: a large message is neither copied nor
    // left behind as the capacity of a buffer kept for the next read.
    rdyn_.emplace(rmsg_, readLimit_);
    ws_->async_read(*rdyn_, [this](error_code ec, std::size_t) {
      rdyn_.reset();
      Result<WsMessage> m = ec ? Result<WsMessage>(ioError(ec)) : Result<WsMessage>(WsMessage{std::move(rmsg_), ws_->got_binary()});
      rmsg_ = std::string();
      bool more = false;
      {
        std::lock_guard lk(inboxMu_);
        if (m.has_value()) inboxBytes_ += m->data.size();
        inbox_.push_back(std::move(m));
        more = !ec && !inboxFullLocked();
        readPaused_ = !ec && !more;
      }
      inboxReady_.notify_one();
      if (more) readNext();
    });
  }

  struct PendingWrite {
    std::vector<asio::const_buffer> buffers;
    bool binary = false;
    Clock::duration limit{};
    std::shared_ptr<const void> keep;
    WsConn::WriteDone done;
  };

  // I/O thread: starts the first queued write and watches it. A peer that stops reading fills
  // the socket's buffers and the write waits; once the peer has acknowledged nothing for
  // writeTimeout_, the connection is closed, which ends the write, the ones queued behind it and
  // the pending read. A slow peer that keeps taking bytes keeps the write going. (Where the
  // system cannot tell what the peer acknowledged, the write gets writeTimeout_ plus its size at
  // writeMinRate_.)
  void writeNext() {
    if (writes_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    const auto& w = writes_.front();
    const std::uint64_t gen = ++writeGen_;
    watchWrite(gen, TcpBytesAcked(socket().native_handle()), Clock::now() + w->limit);
    ws_->binary(w->binary);
    ws_->async_write(w->buffers, [this](error_code ec, std::size_t) {
      ++writeGen_;  // this write's watch ends
      writeTimer_.cancel();
      auto w = std::move(writes_.front());
      writes_.pop_front();
      if (w->done) w->done(ec ? Result<void>(ioError(ec)) : Result<void>());
      writeNext();
    });
  }

  // Looks at the write's progress a few times per writeTimeout_; the write is stalled once the
  // peer has acknowledged nothing for a whole writeTimeout_.
  void watchWrite(std::uint64_t gen, std::optional<std::uint64_t> acked, Clock::time_point fallbackDeadline,
                  Clock::time_point progressAt = Clock::now()) {
    const Clock::duration look = std::max<Clock::duration>(writeTimeout_ / 8, std::chrono::milliseconds(10));
    writeTimer_.expires_after(acked ? look : std::max(fallbackDeadline - Clock::now(), Clock::duration::zero()));
    writeTimer_.async_wait([this, gen, acked, fallbackDeadline, progressAt](error_code ec) {
      if (ec || gen != writeGen_ || !writing_) return;
      if (acked) {
        const auto now = TcpBytesAcked(socket().native_handle());
        if (!now) return watchWrite(gen, std::nullopt, fallbackDeadline);  // no longer told: the deadline
        if (*now > *acked) return watchWrite(gen, now, fallbackDeadline);   // progress
        if (Clock::now() - progressAt < writeTimeout_) return watchWrite(gen, now, fallbackDeadline, progressAt);
        stalled_ = "write stalled: the peer took nothing for " + FormatDuration(writeTimeout_);
      } else {
        stalled_ = "write not finished within its deadline";
      }
      abortNow();
    });
  }

  // Runs on the I/O thread (or on the dialling thread while the dial runs the context).
  void abortNow() {
    error_code ignored;
    resolver_.Cancel();
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  // Runs on the I/O thread.
  Error ioError(const error_code& ec) {
    if (!stalled_.empty()) return Error::New(stalled_);
    if (aborted_) return Error::New("use of closed network connection");
    // A close frame from the peer counts, also when tearing down the socket after it failed.
    if (ec == websocket::error::closed || ws_->reason().code != websocket::close_code::none) {
      auto r = ws_->reason();
      std::string msg = "websocket: closed by peer with code " + std::to_string(r.code);
      if (!r.reason.empty()) msg += " (" + std::string(r.reason.data(), r.reason.size()) + ")";
      return Error::New(msg);
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
      return Error::New("unexpected EOF");
    }
    return Error::New(ec.message());
  }

  // A failed dial step, unless the dial was cancelled or ran out of time, which then is what counts.
  DialOutcome failure(const Ctx& ctx, const WsDialOptions& o, Error err, int status = 0) {
    if (steps_.Canceled()) return WsDialError{ctx->Err(), 0};
    if (steps_.TimedOut()) {
      return WsDialError{Error::New("handshake timed out after " +
                                    FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(o.HandshakeTimeout))),
                         0};
    }
    return WsDialError{std::move(err), status};
  }

  DialOutcome failed(const Ctx& ctx, const WsDialOptions& o, std::string what, const error_code& ec,
                     int status = 0) {
    if (ec) what += ": " + ec.message();
    return failure(ctx, o, Error::New(what), status);
  }

  DialOutcome fail(const Ctx& ctx, const WsDialOptions& o, std::string what) {
    return failure(ctx, o, Error::New(std::move(what)));
  }

  DialOutcome dialSteps(const Ctx& ctx, const URLParts& u, const std::optional<URLParts>& proxy,
                        const WsDialOptions& o) {
    const std::string port = u.port.empty() ? (kTLS ? "443" : "80") : u.port;
    if (auto r = DialTCP(steps_, resolver_, socket(), u.host, port, proxy); !r) return failure(ctx, o, r.error());

    if constexpr (kTLS) {
      auto& stream = ws_->next_layer();
      PrepareTlsClient(stream.native_handle(), u.host);
      error_code ec = steps_.Run([&](auto h) { stream.async_handshake(ssl::stream_base::client, h); });
      if (ec) return failure(ctx, o, TlsHandshakeError(stream.native_handle(), ec));
    }

    auto headers = o.Headers;
    for (const auto& [name, value] : headers) {
      if (!validHeaderName(name)) return fail(ctx, o, "invalid header name \"" + name + "\"");
      if (!validHeaderValue(value)) return fail(ctx, o, "invalid value of header \"" + name + "\"");
    }
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::stream_base::timeout t{};
    t.handshake_timeout = o.HandshakeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_->set_option(t);
    ws_->read_message_max(o.ReadLimit);
    readLimit_ = o.ReadLimit;
    writeTimeout_ = o.WriteTimeout;
    writeMinRate_ = o.WriteMinRate;
    ws_->auto_fragment(false);

    std::string target = u.path.empty() ? "/" : u.path;
    if (u.hasQuery) target += "?" + u.query;
    websocket::response_type res;
    error_code ec = steps_.Run([&](auto h) { ws_->async_handshake(res, u.HostPort(), target, h); });
    if (ec) {
      // Past reading the answer every failure is the WebSocket layer's: the server answered
      // with HTTP, and its status counts.
      bool answered = &ec.category() == &websocket::make_error_code(websocket::error::closed).category();
      if (ec == websocket::error::upgrade_declined) {
        return failed(ctx, o, "websocket: bad handshake", error_code(), res.result_int());
      }
      return failed(ctx, o, "websocket handshake", ec, answered ? static_cast<int>(res.result_int()) : 0);
    }
    return {};
  }

  // Declared first: destroyed last, after everything that holds its handlers.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<ssl::context> tls_;
  std::optional<Ws> ws_;
  asio::steady_timer writeTimer_;
  Resolver resolver_;
  IoSteps steps_;  // the dial's steps, on the dialling thread
  std::string rmsg_;
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> rdyn_;
  std::size_t readLimit_ = WsDefaultReadLimit;
  Clock::duration writeTimeout_ = std::chrono::seconds(30);
  std::size_t writeMinRate_ = 64u << 10;
  std::string stalled_;  // why the connection was closed under a write; I/O thread only
  std::thread thread_;
  std::mutex readMu_;  // one reader at a time
  std::mutex inboxMu_;  // guards the four below
  std::condition_variable inboxReady_;
  std::deque<Result<WsMessage>> inbox_;
  std::size_t inboxBytes_ = 0;
  bool readPaused_ = false;
  // Touched only by the I/O thread.
  std::deque<std::shared_ptr<PendingWrite>> writes_;
  bool writing_ = false;
  std::uint64_t writeGen_ = 0;
  std::atomic<bool> aborted_{false};
};

template <class Ws>
WsDialResult dialWith(const Ctx& ctx, const URLParts& u, const std::optional<URLParts>& proxy,
                      const WsDialOptions& o) {
  std::shared_ptr<ssl::context> tls;
  if constexpr (Session<Ws>::kTLS) {
    auto shared = SharedClientTlsContext();
    if (!shared) return WsDialError{shared.error(), 0};
    tls = *shared;
  }
  auto s = std::make_unique<Session<Ws>>(std::move(tls));
  auto r = s->dial(ctx, u, proxy, o);
  if (r.has_error()) return r.error();
  return std::make_unique<WsConn>(std::move(s));
}

}  // namespace

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConn::~WsConn() = default;

Result<WsMessage> WsConn::Read() { return impl_->read(); }
namespace {

Result<void> writeAndWait(WsConn::Impl& impl, std::span<const std::string_view> pieces, bool binary) {
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto fut = done->get_future();
  impl.write(pieces, binary, nullptr, [done](Result<void> r) { done->set_value(std::move(r)); });
  return fut.get();
}

}  // namespace

Result<void> WsConn::WriteText(std::string_view data) { return writeAndWait(*impl_, std::span(&data, 1), false); }
Result<void> WsConn::WriteText(std::span<const std::string_view> pieces) { return writeAndWait(*impl_, pieces, false); }
Result<void> WsConn::WriteBinary(std::string_view data) { return writeAndWait(*impl_, std::span(&data, 1), true); }
void WsConn::WriteTextAsync(std::span<const std::string_view> pieces, std::shared_ptr<const void> keep, WriteDone done) {
  impl_->write(pieces, false, std::move(keep), std::move(done));
}
void WsConn::Close(Clock::duration timeout) { impl_->close(timeout); }
void WsConn::Abort() { impl_->abort(); }

void throw_exception_from_error(const WsDialError& e, const boost::source_location&) {
  throw std::logic_error("unchecked dial result: " + e.err.Message());
}

WsDialResult WsDial(const Ctx& ctx, const std::string& url, const WsDialOptions& opts) {
  auto parsed = ParseURLParts(url);
  if (parsed.has_error() || (parsed->scheme != "ws" && parsed->scheme != "wss") || parsed->host.empty()) {
    return WsDialError{Error::New("malformed ws or wss URL"), 0};
  }
  if (ctx->Done()) return WsDialError{ctx->Err(), 0};
  auto proxy = ProxyForURL(*parsed, opts.Env);
  if (proxy.has_error()) return WsDialError{Error::Wrap("proxy", proxy.error()), 0};
  try {
    if (parsed->scheme == "wss") return dialWith<TlsWs>(ctx, *parsed, *proxy, opts);
    return dialWith<PlainWs>(ctx, *parsed, *proxy, opts);
  } catch (const std::exception& e) {
    return WsDialError{Error::New(e.what()), 0};
  }
}

}  // namespace vorta::net
