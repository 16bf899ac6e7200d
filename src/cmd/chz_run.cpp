/*
 * Builds the marking service and wraps it for its users: a health filler, a request handler and a
 * refresh task, each sharing ownership of it. SigningTasks counts the loops in progress under a
 * mutex, so that a stop can wait for them for a limited time.
 */
#include "cmd/chz_run.h"

#include "chz/config_io.h"
#include "chz/cryptopro.h"
#include "chz/service.h"
#include "cmd/env_paces.h"
#include "net/http_client.h"

namespace vorta::cmd {

namespace {

constexpr auto kTrueAPITimeout = std::chrono::seconds(30);
// The one client talks to the True API, the permissive-access service, the CDN-information
// service and up to three CDN hosts: room for each to keep its connection between calls, so
// that a code check does not pay a TLS handshake each time.
constexpr std::size_t kMarkingIdleConnections = 8;

}  // namespace

std::shared_ptr<chz::Service> newChzService(const std::string& configPath, const config::Config& cfg,
                                            std::shared_ptr<const transport::Logger> log) {
  auto svc = std::make_shared<chz::Service>(
      std::make_shared<const net::HttpClient>(
          net::HttpClientOptions{.timeout = kTrueAPITimeout, .maxIdle = kMarkingIdleConnections}),
      std::make_shared<chz::CryptoProCSP>(cfg.chestnyznak.cryptopro_dir), chzServiceOptionsFromEnv());
  // The logger and the writer are set before the service is returned, so loops started on it later
  // find both.
  svc->Logger = log;
  svc->PersistFn = chz::NewBearerWriter(configPath, log);
  svc->LoadFromConfig(cfg.chestnyznak);
  return svc;
}

std::function<void(protocol::HealthSnapshot&)> chzHealthFields(std::shared_ptr<const chz::Service> svc) {
  return [svc = std::move(svc)](protocol::HealthSnapshot& h) {
    // Read at each call, so a health record shows the state of that moment.
    chz::HealthInfo f = svc->HealthFields();
    h.ChestnyznakEnabled = f.Enabled;
    h.ChestnyznakBearerValidUntil = f.BearerValidUntil;
  };
}

proxy::ChzHandler chzRPCHandler(std::shared_ptr<chz::Service> svc) {
  return [svc = std::move(svc)](const Ctx& ctx, const protocol::RPCRequest& req) { return svc->Handle(ctx, req); };
}

void SigningTasks::Start(const Ctx& root, std::vector<std::jthread>& tasks, std::function<void(const Ctx&)> loop) {
  {
    // Counted before the thread exists; otherwise a WaitEnded right after Start could see 0 and
    // return while the loop was about to begin.
    std::lock_guard lk(count_->mu);
    ++count_->running;
  }
  // The task shares the counter, so it can still report its end after a WaitEnded that timed out
  // and after this object is gone.
  tasks.emplace_back([root, count = count_, loop = std::move(loop)] {
    loop(root);
    std::lock_guard lk(count->mu);
    --count->running;
    count->cv.notify_all();
  });
}

void SigningTasks::WaitEnded(Clock::duration d) const {
  std::unique_lock lk(count_->mu);
  // Returns at once when nothing runs. The caller is not told whether the loops ended or the time
  // ran out.
  count_->cv.wait_for(lk, d, [&] { return count_->running == 0; });
}

void startBearerRefresh(const Ctx& root, std::shared_ptr<chz::Service> svc, const std::string& configPath,
                        std::vector<std::jthread>& tasks, SigningTasks& signing) {
  signing.Start(root, tasks, [svc = std::move(svc), provider = chz::ChestnyznakFromFile(configPath)](const Ctx& ctx) {
    svc->RunRefreshLoop(ctx, provider);
  });
}

}  // namespace vorta::cmd
