#pragma once
// The connection seam of the tunnel: what the read loop and the writers need of one WebSocket
// connection, and the dialer that makes it. The production dialer is the WebSocket client of
// net/ws_client.h; tests give the tunnel their own.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/ws_client.h"

namespace vorta::transport {

class TunnelConn {
 public:
  virtual ~TunnelConn() = default;
  // The payload of the next message, text or binary alike. Called by one task at a time.
  virtual Result<std::string> Read() = 0;
  // Sends one text message made of the pieces in order. Any task; writes from several tasks go
  // out one after the other. A write the peer does not take within its deadline fails and
  // closes the connection.
  virtual Result<void> WriteText(std::span<const std::string_view> pieces) = 0;
  // The same without waiting: done runs when the message has gone out or failed (on the
  // connection's own thread; it must not block), and keep holds what the pieces point into
  // until then. By default a plain WriteText.
  virtual void WriteTextAsync(std::span<const std::string_view> pieces, std::shared_ptr<const void> keep,
                              net::WsConn::WriteDone done) {
    (void)keep;
    auto r = WriteText(pieces);
    if (done) done(std::move(r));
  }
  // Closes the network connection at once; any task may call it, any number of times. A
  // pending Read (or write) then fails.
  virtual void Close() = 0;
};

using TunnelDialResult = boost::system::result<std::unique_ptr<TunnelConn>, net::WsDialError>;
using TunnelDialer =
    std::function<TunnelDialResult(const Ctx& ctx, const std::string& url, const net::WsDialOptions& opts)>;

// Dials with the WebSocket client (proxies from the environment, system TLS roots).
TunnelDialResult DialWebSocket(const Ctx& ctx, const std::string& url, const net::WsDialOptions& opts);

}  // namespace vorta::transport
