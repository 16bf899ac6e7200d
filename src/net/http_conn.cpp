/*
 * Runs asynchronous Asio steps to completion through steps_.Run, so each network call here returns
 * like a blocking one. Open dials and, when a TLS context was given, makes the handshake; Write
 * and ReadSome then use the TLS stream if tls_ is set and the bare socket otherwise. StillUsable
 * probes an idle connection without consuming anything, and Abort tears it down.
 */
#include "net/http_conn.h"

#include <array>

#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "net/dialer.h"
#include "net/tls_client.h"

namespace vorta::net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

HttpConn::HttpConn(std::string key, std::shared_ptr<ssl::context> tls)
    : key_(std::move(key)), resolver_(ioc_), sock_(ioc_), tlsCtx_(std::move(tls)), steps_(ioc_) {}

HttpConn::~HttpConn() {
  steps_.Disarm();
  error_code ignored;
  sock_.close(ignored);
}

Result<void> HttpConn::Open(const std::string& host, const std::string& port, const std::optional<URLParts>& proxy) {
  if (auto r = DialTCP(steps_, resolver_, sock_, host, port, proxy); !r) return r;
  if (tlsCtx_) {
    // The stream holds a reference to sock_, not a socket of its own, so closing sock_ ends the
    // TLS traffic too.
    tls_.emplace(sock_, *tlsCtx_);
    PrepareTlsClient(tls_->native_handle(), host);
    error_code ec = steps_.Run([&](auto done) { tls_->async_handshake(ssl::stream_base::client, done); });
    if (ec) return TlsHandshakeError(tls_->native_handle(), ec);
  }
  open_ = true;
  return {};
}

error_code HttpConn::Write(std::string_view head, std::string_view body) {
  std::array<asio::const_buffer, 2> data{asio::buffer(head.data(), head.size()), asio::buffer(body.data(), body.size())};
  return steps_.Run([&](auto done) {
    if (tls_) {
      asio::async_write(*tls_, data, done);
    } else {
      asio::async_write(sock_, data, done);
    }
  });
}

error_code HttpConn::ReadSome(char* buf, std::size_t size, std::size_t& n) {
  n = 0;
  return steps_.Run([&](auto done) {
    // done takes only the error, so the byte count is stored first and n is set by the time Run
    // returns.
    auto got = [&n, done](error_code ec, std::size_t read) mutable {
      n = read;
      done(ec);
    };
    if (tls_) {
      tls_->async_read_some(asio::buffer(buf, size), std::move(got));
    } else {
      sock_.async_read_some(asio::buffer(buf, size), std::move(got));
    }
  });
}

bool HttpConn::StillUsable() {
  if (!open_ || !sock_.is_open()) return false;
  // Bytes OpenSSL has already decrypted no longer show up in the socket checks below.
  if (tls_ && SSL_pending(tls_->native_handle()) > 0) return false;
  error_code ec;
  if (sock_.available(ec) > 0 || ec) return false;
  // Nothing to read: either the peer is quiet (the read would block) or it closed.
  char probe = 0;
  sock_.non_blocking(true, ec);
  if (ec) return false;
  // Peeking leaves the stream untouched. A quiet peer gives would_block with n == 0, a closed one
  // gives end of file, and a byte that has just arrived gives n == 1; only the first passes.
  std::size_t n = sock_.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
  error_code ignored;
  sock_.non_blocking(false, ignored);
  return n == 0 && ec == asio::error::would_block;
}

void HttpConn::Abort() {
  error_code ignored;
  // Closing the socket would not end a name lookup still in progress, so the resolver is cancelled
  // separately.
  resolver_.Cancel();
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
  open_ = false;
}

}  // namespace vorta::net
