#include "net/ws_client.h"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/base64.h"
#include "base/timefmt.h"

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

constexpr std::size_t kMaxProxyAnswer = 16 * 1024;

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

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

std::string socksReplyText(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code " + std::to_string(code);
  }
}

void enableKeepAlive(tcp::socket& sock) {
  error_code ec;
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  sock.set_option(tcp::no_delay(true), ec);  // a frame's last segment must not wait for an ACK
  int idle = 15, interval = 15;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

template <class Ws>
class Session final : public WsConn::Impl {
 public:
  static constexpr bool kTLS = std::is_same_v<Ws, TlsWs>;

  Session() : work_(asio::make_work_guard(ioc_)), deadline_(ioc_), resolver_(ioc_) {
    if constexpr (kTLS) {
      tls_.emplace(ssl::context::tls_client);
      tls_->set_default_verify_paths();  // honours SSL_CERT_FILE / SSL_CERT_DIR
      tls_->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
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
    dialing_ = true;
    deadline_.expires_after(o.HandshakeTimeout);
    deadline_.async_wait([this](error_code ec) {
      if (!ec && dialing_) {
        timedOut_ = true;
        abortNow();
      }
    });
    auto reg = ctx->OnCancel([this] {
      asio::post(ioc_, [this] {
        if (dialing_) {
          canceled_ = true;
          abortNow();
        }
      });
    });
    auto out = dialSteps(ctx, u, proxy, o);
    dialing_ = false;
    deadline_.cancel();
    reg.Reset();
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
    resolver_.cancel();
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

  // Runs one asynchronous step to completion on this thread.
  template <class Init>
  error_code step(Init&& init) {
    if (canceled_ || timedOut_) return asio::error::operation_aborted;
    bool done = false;
    error_code result;
    init([&done, &result](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    while (!done) ioc_.run_one();
    return result;
  }

  DialOutcome failed(const Ctx& ctx, const WsDialOptions& o, std::string what, const error_code& ec,
                     int status = 0) {
    if (canceled_) return WsDialError{ctx->Err(), 0};
    if (timedOut_) {
      return WsDialError{Error::New("handshake timed out after " +
                                    FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(o.HandshakeTimeout))),
                         0};
    }
    if (ec) what += ": " + ec.message();
    return WsDialError{Error::New(what), status};
  }

  DialOutcome fail(const Ctx& ctx, const WsDialOptions& o, std::string what) {
    return failed(ctx, o, std::move(what), error_code());
  }

  DialOutcome dialSteps(const Ctx& ctx, const URLParts& u, const std::optional<URLParts>& proxy,
                        const WsDialOptions& o) {
    const std::string port = u.port.empty() ? (kTLS ? "443" : "80") : u.port;
    const std::string& connectHost = proxy ? proxy->host : u.host;
    const std::string& connectPort = proxy ? proxy->port : port;

    tcp::resolver::results_type eps;
    error_code ec = step([&](auto h) {
      resolver_.async_resolve(connectHost, connectPort,
                              [&eps, h](error_code e, tcp::resolver::results_type r) mutable {
                                eps = std::move(r);
                                h(e);
                              });
    });
    if (ec) return failed(ctx, o, "lookup " + connectHost, ec);
    ec = step([&](auto h) { asio::async_connect(socket(), eps, h); });
    if (ec) return failed(ctx, o, "connect " + connectHost + ":" + connectPort, ec);
    enableKeepAlive(socket());

    if (proxy) {
      auto r = proxy->scheme == "http" ? proxyConnect(ctx, o, *proxy, u.HostForURL() + ":" + port)
                                       : socks5(ctx, o, *proxy, u.host, port);
      if (r.has_error()) return r;
    }

    if constexpr (kTLS) {
      auto& stream = ws_->next_layer();
      SSL* native = stream.native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(native);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (isIPLiteral(u.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str());
      } else {
        SSL_set_tlsext_host_name(native, u.host.c_str());
        X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), u.host.size());
      }
      ec = step([&](auto h) { stream.async_handshake(ssl::stream_base::client, h); });
      if (ec) {
        long verify = SSL_get_verify_result(native);
        if (verify != X509_V_OK && !canceled_ && !timedOut_) {
          return fail(ctx, o, std::string("tls: certificate verify failed: ") +
                                  X509_verify_cert_error_string(verify));
        }
        return failed(ctx, o, "tls handshake", ec);
      }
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
    ec = step([&](auto h) { ws_->async_handshake(res, u.HostPort(), target, h); });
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

  DialOutcome proxyConnect(const Ctx& ctx, const WsDialOptions& o, const URLParts& proxy,
                           const std::string& hostPort) {
    std::string req = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
    if (proxy.hasUserinfo) {
      req += "Proxy-Authorization: Basic " + Base64Encode(PercentDecode(proxy.userinfo)) + "\r\n";
    }
    req += "\r\n";
    error_code ec = step([&](auto h) { asio::async_write(socket(), asio::buffer(req), h); });
    if (ec) return failed(ctx, o, "proxy CONNECT", ec);
    std::string answer;
    ec = step([&](auto h) {
      asio::async_read_until(socket(), asio::dynamic_buffer(answer, kMaxProxyAnswer), "\r\n\r\n", h);
    });
    if (ec) return failed(ctx, o, "proxy CONNECT: reading the answer", ec);
    std::string statusLine = answer.substr(0, answer.find("\r\n"));
    // "HTTP/1.1 200 Connection established"
    auto sp = statusLine.find(' ');
    std::string status = sp == std::string::npos ? "" : statusLine.substr(sp + 1);
    if (statusLine.rfind("HTTP/", 0) != 0 || status.size() < 3) {
      return fail(ctx, o, "proxy CONNECT: malformed answer \"" + statusLine + "\"");
    }
    if (status[0] != '2') return fail(ctx, o, "proxy refused CONNECT: " + status);
    if (answer.size() > answer.find("\r\n\r\n") + 4) {
      return fail(ctx, o, "proxy CONNECT: unexpected data after the answer");
    }
    return {};
  }

  DialOutcome socks5(const Ctx& ctx, const WsDialOptions& o, const URLParts& proxy,
                     const std::string& host, const std::string& port) {
    std::string user, pass;
    if (proxy.hasUserinfo) {
      auto colon = proxy.userinfo.find(':');
      user = PercentDecode(proxy.userinfo.substr(0, colon));
      if (colon != std::string::npos) pass = PercentDecode(proxy.userinfo.substr(colon + 1));
      if (user.size() > 255 || pass.size() > 255) return fail(ctx, o, "socks5: credentials too long");
    }
    auto send = [&](const std::string& bytes) {
      return step([&](auto h) { asio::async_write(socket(), asio::buffer(bytes), h); });
    };
    auto recv = [&](std::string& into, std::size_t n) {
      into.assign(n, '\0');
      return step([&](auto h) { asio::async_read(socket(), asio::buffer(into.data(), n), h); });
    };
    std::string in;
    std::string greet = proxy.hasUserinfo ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (auto ec = send(greet)) return failed(ctx, o, "socks5", ec);
    if (auto ec = recv(in, 2)) return failed(ctx, o, "socks5", ec);
    if (in[0] != 5) return fail(ctx, o, "socks5: unexpected protocol version " + std::to_string(static_cast<unsigned char>(in[0])));
    unsigned char method = static_cast<unsigned char>(in[1]);
    if (method == 2 && proxy.hasUserinfo) {
      std::string auth = "\x01";
      auth += static_cast<char>(user.size());
      auth += user;
      auth += static_cast<char>(pass.size());
      auth += pass;
      if (auto ec = send(auth)) return failed(ctx, o, "socks5", ec);
      if (auto ec = recv(in, 2)) return failed(ctx, o, "socks5", ec);
      if (in[1] != 0) return fail(ctx, o, "socks5: username/password authentication failed");
    } else if (method != 0) {
      return fail(ctx, o, "socks5: no acceptable authentication method");
    }

    std::string req("\x05\x01\x00", 3);
    bool remoteName = proxy.scheme == "socks5h" && !isIPLiteral(host);
    if (remoteName) {
      if (host.size() > 255) return fail(ctx, o, "socks5: host name too long");
      req += '\x03';
      req += static_cast<char>(host.size());
      req += host;
    } else {
      asio::ip::address addr;
      error_code perr;
      addr = asio::ip::make_address(host, perr);
      if (perr) {
        tcp::resolver::results_type eps;
        error_code ec = step([&](auto h) {
          resolver_.async_resolve(host, port, [&eps, h](error_code e, tcp::resolver::results_type r) mutable {
            eps = std::move(r);
            h(e);
          });
        });
        if (ec) return failed(ctx, o, "lookup " + host, ec);
        if (eps.empty()) return fail(ctx, o, "lookup " + host + ": no address");
        // An IPv4 address when there is one: proxies support it most widely.
        addr = eps.begin()->endpoint().address();
        for (const auto& e : eps) {
          if (e.endpoint().address().is_v4()) {
            addr = e.endpoint().address();
            break;
          }
        }
      }
      if (addr.is_v4()) {
        req += '\x01';
        auto b = addr.to_v4().to_bytes();
        req.append(reinterpret_cast<const char*>(b.data()), b.size());
      } else {
        req += '\x04';
        auto b = addr.to_v6().to_bytes();
        req.append(reinterpret_cast<const char*>(b.data()), b.size());
      }
    }
    unsigned long portNum = std::stoul(port);
    req += static_cast<char>((portNum >> 8) & 0xff);
    req += static_cast<char>(portNum & 0xff);
    if (auto ec = send(req)) return failed(ctx, o, "socks5", ec);
    if (auto ec = recv(in, 4)) return failed(ctx, o, "socks5", ec);
    if (in[1] != 0) return fail(ctx, o, "socks5: connect failed: " + socksReplyText(static_cast<unsigned char>(in[1])));
    std::size_t rest = 0;
    switch (in[3]) {
      case 1: rest = 4 + 2; break;
      case 4: rest = 16 + 2; break;
      case 3: {
        if (auto ec = recv(in, 1)) return failed(ctx, o, "socks5", ec);
        rest = static_cast<unsigned char>(in[0]) + 2u;
        break;
      }
      default: return fail(ctx, o, "socks5: unknown address type in reply");
    }
    if (auto ec = recv(in, rest)) return failed(ctx, o, "socks5", ec);
    return {};
  }

  // Declared first: destroyed last, after everything that holds its handlers.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<ssl::context> tls_;
  std::optional<Ws> ws_;
  asio::steady_timer deadline_;
  tcp::resolver resolver_;
  beast::flat_buffer rbuf_;
  std::thread thread_;
  std::mutex readMu_;
  std::mutex writeMu_;
  std::atomic<bool> aborted_{false};
  // Touched only by the thread that runs ioc_ (the dialler, then the I/O thread).
  bool dialing_ = false;
  bool canceled_ = false;
  bool timedOut_ = false;
};

template <class Ws>
WsDialResult dialWith(const Ctx& ctx, const URLParts& u, const std::optional<URLParts>& proxy,
                      const WsDialOptions& o) {
  auto s = std::make_unique<Session<Ws>>();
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
