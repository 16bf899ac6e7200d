#include "cmd/chz_run.h"

#include "chz/config_io.h"
#include "chz/cryptopro.h"
#include "chz/service.h"
#include "net/http_client.h"

namespace vorta::cmd {

namespace {

constexpr auto kTrueAPITimeout = std::chrono::seconds(30);

}  // namespace

std::shared_ptr<chz::Service> newChzService(const std::string& configPath, const config::Config& cfg,
                                            std::shared_ptr<const transport::Logger> log) {
  auto svc = std::make_shared<chz::Service>(
      std::make_shared<const net::HttpClient>(net::HttpClientOptions{.timeout = kTrueAPITimeout}),
      std::make_shared<chz::CryptoProCSP>(cfg.chestnyznak.cryptopro_dir));
  svc->Logger = log;
  svc->PersistFn = chz::NewBearerWriter(configPath, log);
  svc->LoadFromConfig(cfg.chestnyznak);
  return svc;
}

std::function<void(protocol::HealthSnapshot&)> chzHealthFields(std::shared_ptr<const chz::Service> svc) {
  return [svc = std::move(svc)](protocol::HealthSnapshot& h) {
    chz::HealthInfo f = svc->HealthFields();
    h.ChestnyznakEnabled = f.Enabled;
    h.ChestnyznakBearerValidUntil = f.BearerValidUntil;
  };
}

Ctx startBearerRefresh(const Ctx& root, std::shared_ptr<chz::Service> svc, const std::string& configPath,
                       std::vector<std::jthread>& tasks) {
  auto [ended, markEnded] = WithCancel(Context::Background());
  tasks.emplace_back([root, svc = std::move(svc), provider = chz::ChestnyznakFromFile(configPath),
                      markEnded = markEnded] {
    svc->RunRefreshLoop(root, provider);
    markEnded();
  });
  return ended;
}

}  // namespace vorta::cmd
