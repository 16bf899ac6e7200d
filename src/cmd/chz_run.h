#pragma once
// The run command's part of the marking service: the Service made and loaded at start, its
// health fields in every ping, and the bearer refresh loop.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "protocol/frames.h"
#include "transport/logger.h"

namespace vorta::chz {
class Service;
}

namespace vorta::cmd {

// The marking service of a running agent: the CryptoPro signer with the tools of
// chestnyznak.cryptopro_dir, a True API client with a 30-second limit, the logger and the bearer
// writer bound to the configuration file; loaded from the chestnyznak block.
std::shared_ptr<chz::Service> newChzService(const std::string& configPath, const config::Config& cfg,
                                            std::shared_ptr<const transport::Logger> log);

// Puts the service's enabled flag and bearer expiry into a health record.
std::function<void(protocol::HealthSnapshot&)> chzHealthFields(std::shared_ptr<const chz::Service> svc);

// Starts the bearer refresh loop as a task in tasks; each pass rereads the chestnyznak block from
// the file. The returned context ends when the loop has returned, so that the stop can give a
// signing run the moment it needs to end its tool and remove its files.
Ctx startBearerRefresh(const Ctx& root, std::shared_ptr<chz::Service> svc, const std::string& configPath,
                       std::vector<std::jthread>& tasks);

}  // namespace vorta::cmd
