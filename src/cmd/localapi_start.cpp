/*
 * Runs the HTTP and HTTPS listeners of a local API server on separate threads and, for the
 * EGAIS-only setup, builds that server first. Both listeners share one server, and each thread
 * holds its own reference to it. Listener errors go to the log instead of back to the caller. The
 * threads end with the context, after which LocalAPITasks::Wait collects them.
 */
#include "cmd/localapi_start.h"

#include <filesystem>

#include "localapi/cert.h"
#include "localapi/entitlements.h"
#include "localapi/server.h"
#include "transport/logger.h"

namespace vorta::cmd {

// The listeners follow the context, not the jthread stop token, so the context must be ended first
// or this blocks. The joinable check makes a second call harmless.
void LocalAPITasks::Wait() {
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

void startLocalAPI(const Ctx& ctx, std::shared_ptr<localapi::Server> server,
                   std::shared_ptr<const transport::Logger> log, LocalAPITasks& tasks) {
  // Everything is captured by value because the thread outlives this call and its reference
  // parameters.
  tasks.Add(std::jthread([ctx, server = std::move(server), log = std::move(log)] {
    if (auto r = server->Serve(ctx); !r) log->Error("localapi: слушатель завершился с ошибкой", "err", r.error());
  }));
}

void startLocalAPITLS(const Ctx& ctx, const std::string& configPath, const config::Config& cfg,
                      std::shared_ptr<localapi::Server> server, std::shared_ptr<const transport::Logger> log,
                      LocalAPITasks& tasks) {
  // Made absolute first, since a bare file name has an empty parent path.
  const std::string dir = std::filesystem::absolute(configPath).parent_path().string();
  auto cert = localapi::EnsureCert(dir, log.get());
  if (!cert) {
    log->Error("localapi: TLS-сертификат недоступен — HTTPS-слушатель не запущен (HTTP работает как прежде)", "err",
               cert.error());
    return;
  }
  const std::string addr = cfg.EffectiveLocalAPITLSAddr();
  tasks.Add(std::jthread([ctx, addr, cert = std::move(cert->cert), server = std::move(server), log = std::move(log)] {
    if (auto r = server->ServeTLS(ctx, addr, cert); !r) {
      log->Error("localapi: TLS-слушатель завершился с ошибкой (HTTP работает как прежде)", "addr", addr, "err",
                 r.error());
    }
  }));
}

void startEgaisOnlyLocalAPI(const Ctx& ctx, const std::string& configPath, const config::Config& cfg,
                            bool utmReachable, const VskrytieCloud& vskrytie,
                            std::shared_ptr<const transport::Logger> log, LocalAPITasks& tasks) {
  localapi::ServerConfig sc;
  sc.addr = cfg.EffectiveLocalAPIAddr();
  sc.secret = cfg.local_api.shared_secret;
  sc.allowLAN = cfg.local_api.allow_lan;
  sc.cloud = vskrytie.client;
  sc.ctxProv = vskrytie.ctxProv;  // without it the server gives empty identifiers
  sc.logger = log;
  sc.entProv = localapi::EgaisOnlyEntitlements(cfg, utmReachable);
  // sc is moved into the server, so it must be complete by this point.
  auto server = std::make_shared<localapi::Server>(std::move(sc));
  startLocalAPI(ctx, server, log, tasks);
  startLocalAPITLS(ctx, configPath, cfg, server, log, tasks);
  // Says that the tasks were started; a port in use shows up separately as an error from the
  // listener's task.
  log->Info("localapi: слушатель запущен (EGAIS-only, без ЧЗ)", "addr", cfg.EffectiveLocalAPIAddr());
}

}  // namespace vorta::cmd
