// Runs the run command's session renewal on its own for the end-to-end tests, with a short
// period instead of five minutes: the same rotateLoop and tunnel updater as `vorta-egais run`,
// a real tunnel logged in from the configuration file, and the real control API client.
//
//   renewal_probe --config PATH [--every-ms 200]
//
// It loads the configuration (exit 2 when it cannot), runs the tunnel as the run command does
// (pool, token, connection identifier, reconnect pauses and heartbeat from the file; RPCs are
// answered with 404) and renews the session every period until SIGINT/SIGTERM. Standard output
// gets "connected" after each dial and "stopped" at the end; standard error is the agent's log.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "cmd/rotate_loop.h"
#include "config/config.h"
#include "platform/signals.h"
#include "transport/logger.h"
#include "transport/tunnel.h"
#include "tunnelpool/selector.h"

using namespace vorta;

int main(int argc, char** argv) {
  auto [root, stop] = WithCancel(Context::Background());
  platform::InstallStopSignals([stop = stop] { stop(); });

  FlagSet fs("renewal_probe");
  std::string configPath;
  int everyMs = 0;
  fs.String("config", &configPath, "", "path to vorta-egais.yaml");
  fs.Int("every-ms", &everyMs, 200, "renewal period (the agent's is 5 minutes)");
  if (auto code = fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return *code;

  auto cfg = config::Load(configPath);
  if (!cfg) {
    std::cerr << cfg.error().Message() << "\n";
    return 2;
  }
  auto log = std::make_shared<transport::Logger>(cfg->log_level);

  transport::Options o;
  o.Pool = cfg->advanced.tunnel_pool;
  o.PoolSelector = std::make_shared<tunnelpool::Selector>();
  o.ConnectionID = cfg->session.connection_id;
  o.SessionToken = cfg->session.token;
  o.HeartbeatEvery = std::chrono::seconds(cfg->advanced.heartbeat_s);
  o.ReconnectMin = std::chrono::seconds(cfg->advanced.reconnect_min_s);
  o.ReconnectMax = std::chrono::seconds(cfg->advanced.reconnect_max_s);
  o.Logger = log;
  o.BuildHealth = [] {
    protocol::HealthSnapshot h;
    h.AgentVersion = "0.6.0";
    return h;
  };
  o.OnRPC = [](const Ctx&, const protocol::RPCRequest&) {
    protocol::RPCResult res;
    res.Reply.Status = 404;
    return res;
  };
  o.OnConnect = [] {
    std::cout << "connected" << std::endl;
  };
  std::shared_ptr<transport::Tunnel> tunnel = transport::Tunnel::New(std::move(o));

  cmd::RotateOptions ro;
  ro.every = std::chrono::milliseconds(everyMs);
  std::jthread renewal([root = root, configPath, updater = cmd::TunnelUpdater(tunnel), log, ro] {
    cmd::rotateLoop(root, configPath, updater, *log, ro);
  });

  tunnel->Run(root);
  renewal.join();
  std::cout << "stopped" << std::endl;
  std::fflush(stdout);
  std::_Exit(0);
}
