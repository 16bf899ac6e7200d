#pragma once
// Starting the local API from the run command: the plain and the HTTPS listener, each on a task
// of its own, and in the EGAIS-only setup (marking not configured) the server itself. The
// marking start-up uses startLocalAPI and startLocalAPITLS with its own server.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "cmd/vskrytie_cloud.h"
#include "config/config.h"

namespace vorta::localapi {
class Server;
}
namespace vorta::transport {
class Logger;
}

namespace vorta::cmd {

// The listener tasks. Each ends within the shutdown grace of its listener after the run context
// ends; the run command waits for them, so their stop lines are in the log before it returns.
class LocalAPITasks {
 public:
  void Add(std::jthread task) { tasks_.push_back(std::move(task)); }
  void Wait();

 private:
  std::vector<std::jthread> tasks_;
};

// Serves plain HTTP until ctx ends; an error (a port in use) is logged, the rest keeps running.
void startLocalAPI(const Ctx& ctx, std::shared_ptr<localapi::Server> server,
                   std::shared_ptr<const transport::Logger> log, LocalAPITasks& tasks);

// Makes sure of the certificate beside the configuration file and serves HTTPS on
// EffectiveLocalAPITLSAddr. Without a certificate the HTTPS listener is not started; the plain
// one is never affected.
void startLocalAPITLS(const Ctx& ctx, const std::string& configPath, const config::Config& cfg,
                      std::shared_ptr<localapi::Server> server, std::shared_ptr<const transport::Logger> log,
                      LocalAPITasks& tasks);

// The local API without marking: no marking dependencies, so the marking routes give their
// "unavailable" or empty answers; the entitlements report EGAIS only. Bottle openings work when
// the marking cloud client exists.
void startEgaisOnlyLocalAPI(const Ctx& ctx, const std::string& configPath, const config::Config& cfg,
                            bool utmReachable, const VskrytieCloud& vskrytie,
                            std::shared_ptr<const transport::Logger> log, LocalAPITasks& tasks);

}  // namespace vorta::cmd
