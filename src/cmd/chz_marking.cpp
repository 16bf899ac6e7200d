/*
 * Loads the marking settings into the service and then starts its loops, so that they begin with
 * those settings in place. Each task holds its own shared_ptr to the service and keeps it alive
 * while it runs.
 */
#include "cmd/chz_marking.h"

#include "base/text.h"
#include "chz/config_io.h"
#include "chz/service.h"

namespace vorta::cmd {

void startChzMarkingLoops(const Ctx& root, const config::Config& cfg, std::shared_ptr<chz::Service> svc,
                          std::vector<std::jthread>& tasks, SigningTasks& signing,
                          std::shared_ptr<const transport::Logger> log) {
  svc->SetMarkingConfig(chz::MarkingConfigFrom(cfg));

  const std::string mode = cfg.ChzMode();
  const bool cloudLinked = !cfg.CloudChzBaseURLOrDefault().empty();
  const bool certificate = !TrimSpace(cfg.chestnyznak.cert_thumbprint).empty();
  // A thumbprint of spaces counts as none, so "full" mode then starts no CertTK loop; "relay"
  // needs the cloud address but no certificate.
  if ((mode == "full" && certificate) || (mode == "relay" && cloudLinked)) {
    signing.Start(root, tasks, [svc, interval = cfg.CertTKRemintInterval()](const Ctx& ctx) {
      svc->RunCertTKLoop(ctx, interval);
    });
  } else {
    log->Info("чз marking: цикл CertTK не запущен (нет сертификата/облака для режима)", "mode", mode);
  }
  tasks.emplace_back([root, svc, infoURL = cfg.CdnInfoURLOrDefault()] { svc->RunCDNLoop(root, infoURL); });
}

}  // namespace vorta::cmd
