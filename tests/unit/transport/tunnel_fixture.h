#pragma once
// The tunnel on the fake dialer with its Run on a thread of the fixture, and a handler whose
// requests wait for the test to release them.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "common/test_env.h"
#include "transport/tunnel.h"
#include "transport/tunnel_fakes.h"

namespace vorta::transport::testing {

using protocol::RPCRequest;
using protocol::RPCResult;

// A tunnel on the fake dialer, its Run on a thread of the fixture.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override { testutil::UnsetEnv(tunnelpool::EnvServiceURL); }
  void TearDown() override {
    Stop();
    testutil::UnsetEnv(tunnelpool::EnvServiceURL);
  }

  Options BaseOptions() {
    Options o;
    o.Pool = {{"ws://cloud.example:8080/some/path", "primary", 1}};
    o.PoolSelector = selector;
    o.SessionToken = "tok-1";
    o.ConnectionID = "conn-1";
    o.ReconnectMin = 1ms;
    o.ReconnectMax = 4ms;
    o.HeartbeatEvery = 1h;
    o.Logger = logs.Make();
    o.Dial = dialer.Dialer();
    o.RPCDrainWait = 2s;
    return o;
  }

  void Start(Options o) {
    tunnel = Tunnel::New(std::move(o));
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    cancelRun = cancel;
    runner = std::thread([this] {
      tunnel->Run(ctx);
      returned = true;
    });
  }

  // Cancels Run and gives how long it took to return.
  Clock::duration Stop() {
    if (!runner.joinable()) return {};
    auto t0 = Clock::now();
    cancelRun();
    runner.join();
    return Clock::now() - t0;
  }

  std::shared_ptr<tunnelpool::Selector> selector = std::make_shared<tunnelpool::Selector>();
  FakeDialer dialer;
  LogCapture logs;
  std::unique_ptr<Tunnel> tunnel;
  Ctx ctx;
  CancelFn cancelRun;
  std::thread runner;
  std::atomic<bool> returned{false};
};

// A handler whose requests wait for the test to release them by path.
class Gate {
 public:
  void Open(const std::string& path) {
    std::lock_guard lk(mu_);
    open_.push_back(path);
    cv_.notify_all();
  }
  RPCResult Handle(const Ctx& ctx, const RPCRequest& r) {
    if (r.Path.rfind("/wait/", 0) == 0) {
      auto wake = ctx->OnCancel([this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      });
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, kWait, [&] {
        return ctx->Done() || std::find(open_.begin(), open_.end(), r.Path) != open_.end();
      });
    }
    RPCResult res;
    if (r.Path == "/fail") {
      res.Err = protocol::Error{"error", r.ID, std::string(protocol::CodeUTMUnreachable), ""};
      return res;
    }
    res.Reply = {"bogus", "wrong-id", 200, {}, ""};  // the tunnel sets type and id
    return res;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> open_;
};

inline std::string Rpc(const std::string& id, const std::string& path) {
  RPCRequest r;
  r.ID = id;
  r.Method = "GET";
  r.Path = path;
  return *protocol::Marshal(r);
}

}  // namespace vorta::transport::testing
