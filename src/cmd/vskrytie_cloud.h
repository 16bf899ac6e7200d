#pragma once
// Start of the marking cloud client for the run command, in both setups: open the push queue and
// its dead letters beside the configuration file, obtain the agent secret once when the file has
// none, start the queue loop, and hand out the client with a provider of the shop's identifiers.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "chzcloud/client.h"
#include "localapi/server.h"

namespace vorta::config {
struct Config;
}
namespace vorta::transport {
class Logger;
}

namespace vorta::cmd {

struct VskrytieCloud {
  std::shared_ptr<chzcloud::Client> client;  // null when the queue directory cannot be opened
  // Set together with client: `session.company_id`, `chestnyznak.inn` and `session.fsrar_id`,
  // read from the configuration file at every call (the values loaded at start when the file
  // cannot be read).
  localapi::CtxProvider ctxProv;
};

struct VskrytieCloudOptions {
  Clock::duration bootstrapLimit = std::chrono::seconds(30);
  chzcloud::ClientOptions client;
};

// Starts the client's queue loop as a task of its own (added to tasks); every failure is logged
// and the caller continues, without a client when the queue cannot be opened.
VskrytieCloud startVskrytieCloud(const Ctx& root, const std::string& configPath, const config::Config& cfg,
                                 const std::shared_ptr<const transport::Logger>& log, std::vector<std::jthread>& tasks,
                                 const VskrytieCloudOptions& opts = {});

}  // namespace vorta::cmd
