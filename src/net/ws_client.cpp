#include "net/ws_client.h"

#include <atomic>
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
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/timefmt.h"
#include "net/dialer.h"
#include "net/io_steps.h"
#include "net/resolver.h"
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
  virtual Result<void> write(std::string_view data, bool binary) = 0;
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
      : work_(asio::make_work_guard(ioc_)), tls_(std::move(tls)), resolver_(ioc_), steps_(ioc_) {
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
    thread_ = std::thread([this] { ioc_.run(); });
    return out;
  }

  Result<WsMessage> read() override {
    std::lock_guard lk(readMu_);
    auto done = std::make_shared<std::promise<Result<WsMessage>>>();
    auto fut = done->get_future();
    asio::post(ioc_, [this, done] {
      ws_->async_read(rbuf_, [this, done](error_code ec, std::size_t) {
        if (ec) {
          done->set_value(ioError(ec));
          return;
        }
        WsMessage m{beast::buffers_to_string(rbuf_.data()), ws_->got_binary()};
        rbuf_.consume(rbuf_.size());
        done->set_value(std::move(m));
      });
    });
    return fut.get();
  }

  Result<void> write(std::string_view data, bool binary) override {
    std::lock_guard lk(writeMu_);
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto fut = done->get_future();
    asio::post(ioc_, [this, done, data, binary] {
      ws_->binary(binary);
      ws_->async_write(asio::buffer(data.data(), data.size()),
                       [this, done](error_code ec, std::size_t) {
                         if (ec) done->set_value(ioError(ec));
                         else done->set_value(Result<void>());
                       });
    });
    return fut.get();
  }

  void close(Clock::duration timeout) override {
    std::unique_lock wl(writeMu_, std::try_to_lock);
    if (wl.owns_lock() && !aborted_) {
      auto done = std::make_shared<std::promise<void>>();
      auto fut = done->get_future();
      asio::post(ioc_, [this, done] {
        ws_->async_close(websocket::close_code::normal, [done](error_code) { done->set_value(); });
      });
      fut.wait_for(timeout);
    }
    abort();
  }

  void abort() override {
    aborted_ = true;
    asio::post(ioc_, [this] { abortNow(); });
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(*ws_).socket(); }

  // Runs on the I/O thread (or on the dialling thread while the dial runs the context).
  void abortNow() {
    error_code ignored;
    resolver_.Cancel();
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  Error ioError(const error_code& ec) {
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
  Resolver resolver_;
  IoSteps steps_;  // the dial's steps, on the dialling thread
  beast::flat_buffer rbuf_;
  std::thread thread_;
  std::mutex readMu_;
  std::mutex writeMu_;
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
Result<void> WsConn::WriteText(std::string_view data) { return impl_->write(data, false); }
Result<void> WsConn::WriteBinary(std::string_view data) { return impl_->write(data, true); }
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
