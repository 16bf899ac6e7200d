#pragma once
// The WebSocket client of the cloud tunnel (RFC 6455, no compression, no sub-protocol).
// WsDial connects to a ws:// or wss:// URL, through the proxy that the environment gives
// (ws_proxy.h), verifies a TLS peer against the system roots (SSL_CERT_FILE and SSL_CERT_DIR
// are honoured) and its host name, and performs the handshake with the given headers; the
// whole dial is bounded by the handshake limit and by the context. TCP keep-alive is on.
//
// A WsConn runs its own I/O thread. Read and Write block the calling task until done; one
// reader and one writer may work at the same time, from different tasks. Abort may be called
// from any task and makes a pending Read or Write fail at once.

#include <chrono>
#include <cstddef>
#include <memory>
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
  Result<void> WriteBinary(std::string_view data);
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
