#pragma once
// The WebSocket client of the cloud tunnel (RFC 6455, no compression, no sub-protocol).
// WsDial connects to a ws:// or wss:// URL, through the proxy that the environment gives
// (ws_proxy.h), verifies a TLS peer against the system roots (SSL_CERT_FILE and SSL_CERT_DIR
// are honoured) and its host name, and performs the handshake with the given headers; the
// whole dial is bounded by the handshake limit and by the context. TCP keep-alive is on.
//
// A WsConn runs its own I/O thread. Read and Write block the calling task until done; one
// reader and one writer may work at the same time, from different tasks (writers from several
// tasks are served one after the other). A write that the peer acknowledges nothing of for
// WriteTimeout is stalled (where the system cannot tell, a write gets WriteTimeout plus its
// size at WriteMinRate): a peer that stops reading cannot hold a writer for good; the
// connection is then closed, so the pending read fails too.
// Abort may be called from any task and makes a pending Read or Write fail at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/ws_proxy.h"

namespace vorta::net {

// The largest message a WsConn reads; a larger one fails the read (and so the connection).
inline constexpr std::size_t WsDefaultReadLimit = 64u << 20;  // 64 MiB

struct WsDialOptions {
  // Extra handshake headers, in order (for example Authorization).
  std::vector<std::pair<std::string, std::string>> Headers;
  // Limit of the whole dial: TCP connect, proxy, TLS and the WebSocket handshake.
  Clock::duration HandshakeTimeout = std::chrono::seconds(10);
  std::size_t ReadLimit = WsDefaultReadLimit;
  // A write during which the peer acknowledges nothing for this long is stalled.
  Clock::duration WriteTimeout = std::chrono::seconds(30);
  // Where acknowledgements cannot be seen: a write must be done within WriteTimeout plus its
  // size at this many bytes a second.
  std::size_t WriteMinRate = 64u << 10;
  // Where the proxy variables are read; absent: the process environment.
  EnvLookup Env;
};

struct WsDialError {
  Error err;
  // HTTP status of the server's answer to the handshake; 0 when no HTTP answer came.
  int status = 0;
};

struct WsMessage {
  std::string data;
  bool binary = false;
};

class WsConn {
 public:
  class Impl;
  explicit WsConn(std::unique_ptr<Impl> impl);
  ~WsConn();  // aborts the connection and stops its I/O thread
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // The next message, text or binary.
  Result<WsMessage> Read();
  Result<void> WriteText(std::string_view data);
  // One text message made of the pieces in order, sent without joining them first.
  Result<void> WriteText(std::span<const std::string_view> pieces);
  Result<void> WriteBinary(std::string_view data);
  using WriteDone = std::function<void(Result<void>)>;
  // Queues one text message made of the pieces and returns at once; done runs on the
  // connection's own thread when the message has gone out or failed, and must not block. keep
  // holds whatever the pieces point into until then.
  void WriteTextAsync(std::span<const std::string_view> pieces, std::shared_ptr<const void> keep, WriteDone done);
  // Sends a close frame and waits up to timeout for the peer's, then closes the network
  // connection. Skips the close frame when a write is in progress.
  void Close(Clock::duration timeout = std::chrono::seconds(1));
  // Closes the network connection at once; any task may call it, any number of times.
  void Abort();

 private:
  std::unique_ptr<Impl> impl_;
};

[[noreturn]] void throw_exception_from_error(const WsDialError& e, const boost::source_location& loc);

using WsDialResult = boost::system::result<std::unique_ptr<WsConn>, WsDialError>;

WsDialResult WsDial(const Ctx& ctx, const std::string& url, const WsDialOptions& opts = {});

}  // namespace vorta::net
