#pragma once
// The run command's part of the marking service: the Service made and loaded at start, its
// health fields in every ping, its handler of the cloud's "chz" requests, and the bearer refresh
// loop.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "protocol/frames.h"
#include "proxy/dispatcher.h"
#include "transport/logger.h"

namespace vorta::chz {
class Service;
}

namespace vorta::cmd {

// The marking service of a running agent: the CryptoPro signer with the tools of
// chestnyznak.cryptopro_dir, a True API and CDN client with a 30-second limit, the logger, and
// the bearer writer bound to the configuration file; loaded from the chestnyznak block. The
// marking start-up adds the CertTK and CDN writer.
std::shared_ptr<chz::Service> newChzService(const std::string& configPath, const config::Config& cfg,
                                            std::shared_ptr<const transport::Logger> log);

// Puts the service's enabled flag and bearer expiry into a health record.
std::function<void(protocol::HealthSnapshot&)> chzHealthFields(std::shared_ptr<const chz::Service> svc);

// The dispatcher's handler of service "chz": the service's Handle.
proxy::ChzHandler chzRPCHandler(std::shared_ptr<chz::Service> svc);

// The tasks that may be running a signing tool when the stop comes (the bearer and CertTK
// loops): the stop gives them a moment to end the tool and remove its files.
class SigningTasks {
 public:
  // Starts loop(root) as a task in tasks.
  void Start(const Ctx& root, std::vector<std::jthread>& tasks, std::function<void(const Ctx&)> loop);
  // Waits until every started loop has returned, or at most d.
  void WaitEnded(Clock::duration d) const;

 private:
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

// Starts the bearer refresh loop as a signing task; each pass rereads the chestnyznak block
// from the file.
void startBearerRefresh(const Ctx& root, std::shared_ptr<chz::Service> svc, const std::string& configPath,
                        std::vector<std::jthread>& tasks, SigningTasks& signing);

}  // namespace vorta::cmd
