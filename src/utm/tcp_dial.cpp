/*
 * Turns an asynchronous resolve and connect into one blocking call that tells whether a TCP
 * connection can be made. Both operations run on a private io_context in the calling thread, and
 * their handlers leave the outcome in result. If result is still empty after the run, the timeout
 * or the context cut it short.
 */
#include "utm/tcp_dial.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace vorta::utm {

Result<void> DialTCP(const Ctx& ctx, const std::string& host, int port, Clock::duration timeout) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  const std::string what = "dial tcp " + host + ":" + std::to_string(port);
  if (port <= 0 || port > 65535) return Error::New(what + ": invalid port");
  try {
    std::optional<boost::system::error_code> result;
    asio::io_context io;
    tcp::resolver resolver(io);
    tcp::socket sock(io);
    resolver.async_resolve(host, std::to_string(port),
                           [&](const boost::system::error_code& ec,
                               const tcp::resolver::results_type& endpoints) {
                             if (ec) {
                               result = ec;
                               return;
                             }
                             // Tries the resolved endpoints in turn; result is set once, by the
                             // first success or after the last failure.
                             asio::async_connect(sock, endpoints,
                                                 [&](const boost::system::error_code& cec,
                                                     const tcp::endpoint&) { result = cec; });
                           });
    {
      // The registration lives in an inner block so that it ends before io is destroyed. Stopping
      // an io_context from another thread is allowed.
      CancelRegistration reg = ctx->OnCancel([&io] { io.stop(); });
      // One time budget covers both the name lookup and the connect.
      io.run_for(timeout);
    }
    // The outcome is looked at before the context, so a connect that finished counts even if the
    // context ended meanwhile.
    if (!result) {
      if (ctx->Done()) return Error::Wrap(what, ctx->Err());
      return Error::Wrapped(what + ": i/o timeout", ErrDeadlineExceeded);
    }
    if (*result) return Error::New(what + ": " + result->message());
    // A failure to close does not matter: the connection has already been made.
    boost::system::error_code ignored;
    sock.close(ignored);
    return {};
  } catch (const std::exception& e) {
    return Error::New(what + ": " + e.what());
  }
}

}  // namespace vorta::utm
