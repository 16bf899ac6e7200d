#pragma once
// Session renewal: every few minutes look at `session.expires_at` in the configuration file and,
// when an hour or less is left, ask the cloud's control API for a new token; store it (with a
// new tunnel pool when one comes) and hand it to the running tunnel, which reconnects with it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/timefmt.h"
#include "config/tunnel_pool_entry.h"
#include "transport/logger.h"

namespace vorta::transport {
class Tunnel;
}

namespace vorta::cmd {

// What renewal changes on the running tunnel.
struct SessionUpdater {
  std::function<void(const std::vector<config::TunnelPoolEntry>&)> SetPool;
  std::function<void(const std::string&)> SetSessionToken;
};

// The run command's updater: SetPool and SetSessionToken of the tunnel, as long as it exists.
SessionUpdater TunnelUpdater(std::weak_ptr<transport::Tunnel> tunnel);

struct RotateOptions {
  Clock::duration every = std::chrono::minutes(5);        // first look one period after start
  std::chrono::seconds renewWithin = std::chrono::hours(1);  // renew at this much left or less
  Clock::duration callTimeout = std::chrono::seconds(10);
  std::function<SysTime()> now;                           // default: the system clock
  std::string agentVersion;                               // default: the build's version
};

// Runs until ctx ends.
void rotateLoop(const Ctx& ctx, const std::string& configPath, const SessionUpdater& tunnel,
                const transport::Logger& log, const RotateOptions& opts = {});

// One look at the file, and a renewal when it is due.
void rotateOnce(const Ctx& ctx, const std::string& configPath, const SessionUpdater& tunnel,
                const transport::Logger& log, const RotateOptions& opts);

}  // namespace vorta::cmd
