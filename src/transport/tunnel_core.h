#pragma once
// Internal to the tunnel: the state that the connection loop, the writers and the RPC workers
// share. It lives as long as its longest user (an RPC still running after Run returned).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/byte_budget.h"
#include "protocol/frame_peek.h"
#include "transport/rpc_workers.h"
#include "transport/tunnel.h"

namespace vorta::transport {

// The bytes a request holds while it waits and is served: its frame's text (the record and its
// base64 body) and, while the body is decoded, the decoded bytes beside it.
inline std::size_t rpcBytesOf(std::size_t frameBytes, std::size_t bodyB64Bytes) {
  return frameBytes + bodyB64Bytes / 4 * 3;
}

struct Tunnel::Core : std::enable_shared_from_this<Tunnel::Core> {
  Options opts;  // defaults applied
  std::shared_ptr<transport::Logger> log;
  std::shared_ptr<RPCWorkers> workers;
  ByteBudget rpcBytes{DefaultRPCMemoryCap};

  std::mutex mu;  // guards conn, token and pool; never held while a frame is written
  std::shared_ptr<TunnelConn> conn;
  std::string token;
  std::vector<config::TunnelPoolEntry> pool;

  // Refused requests since the last line about them (one line per minute at most).
  std::mutex busyMu;
  Clock::time_point busyLoggedAt{};
  int busyUnlogged = 0;

  Result<void> write(protocol::OutgoingFrame frame);
  // Queues the frame and returns at once; done (which must not block) runs when it has gone out
  // or failed. lease is given back once the frame's text is freed.
  void writeAsync(protocol::OutgoingFrame frame, ByteBudget::Lease lease, std::function<void(Result<void>)> done);
  Result<void> runOnce(const Ctx& ctx);
  void readLoop(const Ctx& ctx, TunnelConn& c, Error& readErr);
  void heartbeat(const Ctx& ctx, TunnelConn& c);

  // A request whose text was peeked at: weighed, then parsed without copying its body.
  void readRPC(const Ctx& ctx, std::string text, const protocol::FramePeek& peek);

  // tunnel_rpc.cpp: admission, serving and refusal of "rpc" frames.
  void admitRPC(const Ctx& ctx, protocol::RPCRequest req, ByteBudget::Lease lease);
  void refuseRPC(const std::string& id, const std::string& why);
  std::string tooLargeForMemory(std::string_view what, std::size_t bytes) const;
};

}  // namespace vorta::transport
