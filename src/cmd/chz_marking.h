#pragma once
// The CertTK and CDN part of the marking start-up of a running agent: the stored CertTK and CDN
// hosts loaded into the service and the two loops that keep them fresh. The rest of the marking start-up (cloud client, local API, stores) joins it.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "cmd/chz_run.h"
#include "config/config.h"
#include "transport/logger.h"

namespace vorta::cmd {

// Loads the CertTK and CDN settings of cfg into svc, starts the CertTK loop (in "full" mode with
// a certificate, in "relay" mode with a marking cloud) as a signing task and the CDN loop as a
// task. Called when marking is configured.
void startChzMarkingLoops(const Ctx& root, const config::Config& cfg, std::shared_ptr<chz::Service> svc,
                          std::vector<std::jthread>& tasks, SigningTasks& signing,
                          std::shared_ptr<const transport::Logger> log);

}  // namespace vorta::cmd
