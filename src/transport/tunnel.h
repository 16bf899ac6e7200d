#pragma once
// The agent's one outbound WebSocket connection to the vendor cloud. Run keeps it alive for the
// whole life of the run command: it picks an endpoint from the pool, logs in with the session
// token, reads frames and hands them to the handlers, sends health pings, and reconnects after a
// growing pause (1, 2, 4, ... capped at ReconnectMax; never reset) when the connection breaks.
// Every outgoing frame goes through Write, one at a time; a write that the cloud does not take
// within its deadline ends the connection, and so does a ping that cannot be written.
//
// The "rpc" frames are served by a bounded pool of workers (rpc_workers.h). A request that finds
// every worker busy and the queue full, that waited too long for a worker, or whose body (or
// answer) would take the bytes held by requests in flight past RPCMemoryCap, is answered at once
// with an "agent_busy" error frame. A request may outlive its connection: its answer goes out on
// whatever connection is current when it is ready, or is lost.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/tunnel_pool_entry.h"
#include "protocol/frames.h"
#include "transport/logger.h"
#include "transport/rpc_workers.h"
#include "transport/tunnel_conn.h"
#include "tunnelpool/selector.h"

namespace vorta::transport {

// Serves one "rpc" frame: a reply, or an error frame in RPCResult::Err. The request is handed
// over (its body can be freed as soon as it has been used).
using Handler = std::function<protocol::RPCResult(const Ctx& ctx, protocol::RPCRequest req)>;

inline constexpr std::chrono::seconds DefaultHeartbeatEvery{30};
inline constexpr std::chrono::seconds DefaultReconnectMin{1};
inline constexpr std::chrono::seconds DefaultReconnectMax{60};
inline constexpr std::chrono::seconds DefaultHandshakeTimeout{10};
inline constexpr std::chrono::seconds DefaultWriteTimeout{30};
// Bytes that the bodies of the requests in flight or queued, and of their answers, may hold
// together.
inline constexpr std::size_t DefaultRPCMemoryCap = std::size_t{128} << 20;

// Write's error while there is no connection.
extern const Error ErrNotConnected;

struct Options {
  std::vector<config::TunnelPoolEntry> Pool;
  // Endpoint choice and failure memory; absent: the URL is empty and every dial fails.
  std::shared_ptr<tunnelpool::Selector> PoolSelector;
  std::string ConnectionID;  // "X-Connection-Id" when not empty
  std::string SessionToken;
  Clock::duration HeartbeatEvery{};  // 0 (or less): 30 s
  Clock::duration ReconnectMin{};    // 0: 1 s
  Clock::duration ReconnectMax{};    // 0: 60 s
  std::shared_ptr<transport::Logger> Logger;  // absent: a new logger at level "info"
  std::function<protocol::HealthSnapshot()> BuildHealth;
  Handler OnRPC;
  std::function<void()> OnConnect;  // after every successful dial, once frames can go out
  // After every connection that OnConnect announced, once it is gone: what was written on it
  // and not yet answered will not be answered.
  std::function<void()> OnDisconnect;
  std::function<void(const protocol::DocAckFrame&)> OnDocAck;  // on the reading task, in order

  // How many requests are served at once and may wait, and for how long.
  RPCWorkersLimits RPC;
  std::size_t RPCMemoryCap = DefaultRPCMemoryCap;  // 0: the default
  // A frame write must be done within this plus its size at 64 KiB/s; 0: 30 s.
  Clock::duration WriteTimeout{};

  // Limit of the whole dial (TCP, proxy, TLS, handshake); 0: 10 s.
  Clock::duration HandshakeTimeout{};
  // After the stop, how long Run waits for RPC tasks still running before it returns; the
  // tasks are not cut off (they hold what they use) but no longer awaited.
  Clock::duration RPCDrainWait = std::chrono::seconds(1);
  // How connections are made; absent: DialWebSocket.
  TunnelDialer Dial;
};

class Tunnel {
 public:
  // Copies the options and applies the defaults; no connection is made.
  explicit Tunnel(Options opts);
  static std::unique_ptr<Tunnel> New(Options opts);
  // Must not run while Run does. RPC tasks still running are left to finish on their own.
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The connection loop; returns only when ctx is cancelled.
  void Run(const Ctx& ctx);

  // Marshals the frame and sends it as one text message ("marshal: ..." on a marshalling
  // failure, ErrNotConnected without a connection, else the connection's error). Any task;
  // frames from several tasks go out one after the other, never interleaved.
  Result<void> Write(protocol::OutgoingFrame frame);

  // The next connection attempt uses pool; the current connection is not touched.
  void SetPool(std::vector<config::TunnelPoolEntry> pool);
  // Replaces the token and closes the current connection, so Run reconnects with the new token
  // after its pause.
  void SetSessionToken(std::string token);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

struct ProbeResult {
  bool ok = false;
  int status = 0;  // HTTP status of a refused handshake, else 0
  std::string errText;
};

// Dials url once with "Authorization: Bearer <token>" (no connection identifier), bounded by
// timeout for both the handshake and the whole call, and closes the connection at once.
ProbeResult Probe(const Ctx& ctx, const std::string& url, const std::string& token,
                  Clock::duration timeout, const TunnelDialer& dial = nullptr);

// url with its path replaced by "/ws/egais" (scheme, user, host, port, query and fragment
// kept); unchanged when it does not parse or has no host.
std::string normalizeEgaisPath(const std::string& url);

// The pause after pause: twice as long, at most max (never overflowing).
Clock::duration nextPause(Clock::duration pause, Clock::duration max);

}  // namespace vorta::transport
