#pragma once
// The connection seam of the tunnel: what the read loop and the writers need of one WebSocket
// connection, and the dialer that makes it. The production dialer is the WebSocket client of
// net/ws_client.h; tests give the tunnel their own.

#include <functional>
#include <memory>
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
  // Sends one text message. Called by one task at a time.
  virtual Result<void> WriteText(std::string_view data) = 0;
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
