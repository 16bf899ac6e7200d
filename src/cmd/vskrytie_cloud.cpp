/*
 * Builds the marking cloud client and starts its queue loop. The push queue is opened first,
 * because without it there is no client; a missing dead-letter store or agent secret is only
 * logged. The secret is settled before the client is built, since the client takes it at
 * construction. The loop then runs as a task, while the caller gets the same client and a provider
 * that rereads the configuration file.
 */
#include "cmd/vskrytie_cloud.h"

#include <filesystem>

#include "base/text.h"
#include "chzcloud/bootstrap.h"
#include "config/config.h"
#include "docqueue/store.h"
#include "net/http_client.h"
#include "transport/logger.h"

namespace vorta::cmd {

namespace {

namespace fs = std::filesystem;

std::string queueDirFor(const std::string& configPath, const config::Config& cfg) {
  std::string dir = cfg.cloud_chz.push_queue_dir;
  // The path is made absolute first: a bare file name has an empty parent, and the queue would
  // lose its place beside the file.
  if (dir.empty()) return (fs::absolute(configPath).parent_path() / "chz_push_queue").string();
  // "queue/" must have the same parent as "queue", or the dead letters would land inside it.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The agent secret: the configured one, else one obtained from the cloud with the session token
// and stored (wrapped) in the configuration file; empty when there is none yet.
std::string agentSecret(const Ctx& root, const std::string& configPath, const config::Config& cfg,
                        const std::string& baseURL, const net::HttpClient& httpc, const transport::Logger& log,
                        Clock::duration limit) {
  std::string secret = cfg.cloud_chz.auth_secret;
  // A secret of nothing but spaces counts as missing. Without a base URL there is no one to ask,
  // so the configured value is returned as it is.
  if (baseURL.empty() || !TrimSpace(secret).empty()) return secret;
  if (TrimSpace(cfg.session.token).empty()) {
    log.Warn("chzcloud: bootstrap auth_secret пропущен — у агента ещё нет сессионного токена");
    return secret;
  }
  auto [ctx, cancel] = WithTimeout(root, limit);
  auto got = chzcloud::BootstrapAuthSecret(ctx, httpc, baseURL, cfg.session.token);
  cancel();
  if (!got) {
    log.Warn("chzcloud: bootstrap auth_secret не удался (повтор при следующем старте)", "err", got.error());
    return secret;
  }
  // Mutate loads the file again under its lock and this sets one key, so changes saved since cfg
  // was loaded are kept.
  auto saved = config::Mutate(configPath, [&](config::Config& c) -> Result<void> {
    c.cloud_chz.auth_secret = *got;
    return {};
  });
  if (saved) {
    log.Info("chzcloud: auth_secret self-provisioned и сохранён");
  } else {
    log.Warn("chzcloud: auth_secret получен, но не сохранён (будет запрошен снова при старте)", "err", saved.error());
  }
  // Returned even when saving failed: this run can use the secret, and the next start asks again
  // because the file still has none.
  return *got;
}

}  // namespace

VskrytieCloud startVskrytieCloud(const Ctx& root, const std::string& configPath, const config::Config& cfg,
                                 const std::shared_ptr<const transport::Logger>& log, std::vector<std::jthread>& tasks,
                                 const VskrytieCloudOptions& opts) {
  const std::string baseURL = cfg.CloudChzBaseURLOrDefault();
  const std::string queueDir = queueDirFor(configPath, cfg);
  auto queue = docqueue::NewStore(queueDir);
  if (!queue) {
    log->Warn("chzcloud: не удалось инициализировать очередь push", "dir", queueDir, "err", queue.error());
    return {};
  }
  // A sibling of the queue directory: "/data/queue" gives "/data/chz_push_deadletter".
  const std::string deadDir = (fs::path(queueDir).parent_path() / "chz_push_deadletter").string();
  std::shared_ptr<docqueue::Store> deadLetter;
  if (auto dl = docqueue::NewStore(deadDir)) {
    deadLetter = *dl;
  } else {
    log->Warn("chzcloud: не удалось инициализировать dead-letter хранилище — отклонённые вскрытия будут УДАЛЯТЬСЯ",
              "dir", deadDir, "err", dl.error());
  }

  auto httpc = std::make_shared<const net::HttpClient>(net::HttpClientOptions{.timeout = chzcloud::kHTTPTimeout});
  // Runs on the caller's thread, so the bootstrap request can hold up the start, by default with a
  // limit of 30 seconds.
  std::string secret = agentSecret(root, configPath, cfg, baseURL, *httpc, *log, opts.bootstrapLimit);
  auto client = chzcloud::New(baseURL, std::move(secret), *queue, deadLetter, httpc, log, opts.client);
  // The task holds its own copies of root and the shared pointer, so the client outlives a caller
  // that drops it. A jthread joins when destroyed, so Run has to return before tasks can go away.
  tasks.emplace_back([root, client] { client->Run(root); });

  localapi::OrgIDs atStart{cfg.session.company_id, cfg.chestnyznak.inn, cfg.session.fsrar_id};
  // Captures copies, because the provider is called after this function's reference parameters may
  // be gone.
  auto ctxProv = [configPath, atStart]() -> localapi::OrgIDs {
    auto now = config::Load(configPath);
    if (!now) return atStart;
    return {now->session.company_id, now->chestnyznak.inn, now->session.fsrar_id};
  };
  return {std::move(client), std::move(ctxProv)};
}

}  // namespace vorta::cmd
