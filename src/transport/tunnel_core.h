#pragma once
// Internal to the tunnel: the state that the connection loop, the writers and the RPC workers
// share. It lives as long as its longest user (an RPC still running after Run returned).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/byte_budget.h"
#include "transport/rpc_workers.h"
#include "transport/tunnel.h"

namespace vorta::transport {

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

  // tunnel_rpc.cpp: admission, serving and refusal of "rpc" frames.
  void admitRPC(const Ctx& ctx, protocol::RPCRequest req, std::size_t frameBytes);
  void refuseRPC(const std::string& id, const std::string& why);
};

}  // namespace vorta::transport
