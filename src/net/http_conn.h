#pragma once
// One connection of the HTTP client: plain TCP or TLS, to one origin, directly or through a
// proxy. It has its own io_context, run by whichever task uses the connection (one at a time:
// a connection is either in use by one request or idle in the client's pool), so a blocking
// request needs no thread of its own and a cancellation touches only its own connection.
//
// Internal to src/net: includes Asio.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/error.h"
#include "net/io_steps.h"
#include "net/resolver.h"
#include "net/ws_url.h"

namespace vorta::net {

class HttpConn {
 public:
  // key names where the connection leads (origin and proxy); tls: the client context for an
  // https origin, null for http.
  HttpConn(std::string key, std::shared_ptr<boost::asio::ssl::context> tls);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  const std::string& Key() const { return key_; }
  bool IsOpen() const { return open_; }
  // The steps of the request that uses the connection: arm them before any I/O.
  IoSteps& Steps() { return steps_; }

  // Connects to host:port (through the proxy) and, for https, makes the TLS handshake with the
  // host's name.
  Result<void> Open(const std::string& host, const std::string& port, const std::optional<URLParts>& proxy);
  // Sends head and body, in this order.
  boost::system::error_code Write(std::string_view head, std::string_view body);
  // Reads what is there (at least one byte) into buf; n is how much.
  boost::system::error_code ReadSome(char* buf, std::size_t size, std::size_t& n);
  // An idle connection may carry another request only while the peer has sent nothing since
  // the last answer: not a byte, not the end of the stream.
  bool StillUsable();
  // Closes the socket; pending steps fail. Runs where the steps run.
  void Abort();

  Clock::time_point idleSince{};

 private:
  std::string key_;
  boost::asio::io_context ioc_;
  Resolver resolver_;
  boost::asio::ip::tcp::socket sock_;
  std::shared_ptr<boost::asio::ssl::context> tlsCtx_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  IoSteps steps_;
  bool open_ = false;
};

}  // namespace vorta::net
