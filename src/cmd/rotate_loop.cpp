/*
 * Renews the session token on a fixed beat. The loop waits for its tick and calls rotateOnce,
 * which reads the configuration afresh, so it works from the token and expiry now on disk. A new
 * token is written to the file first and reaches the tunnel only after that succeeds. Failures are
 * logged and end the pass; the next tick tries again.
 */
#include "cmd/rotate_loop.h"

#include "cloudapi/client.h"
#include "cmd/version.h"
#include "config/config.h"
#include "transport/tunnel.h"

namespace vorta::cmd {

SessionUpdater TunnelUpdater(std::weak_ptr<transport::Tunnel> tunnel) {
  return {[tunnel](const std::vector<config::TunnelPoolEntry>& pool) {
            // Locking keeps the tunnel alive during the call; once it is gone, the update is
            // dropped.
            if (auto t = tunnel.lock()) t->SetPool(pool);
          },
          [tunnel](const std::string& token) {
            if (auto t = tunnel.lock()) t->SetSessionToken(token);
          }};
}

void rotateOnce(const Ctx& ctx, const std::string& configPath, const SessionUpdater& tunnel,
                const transport::Logger& log, const RotateOptions& opts) {
  auto cfg = config::Load(configPath);
  if (!cfg) {
    log.Warn("ротация: не удалось перечитать конфиг", "err", cfg.error());
    return;
  }
  const std::string& expiresText = cfg->session.expires_at;
  if (expiresText.empty()) return;
  auto expires = ParseRFC3339(expiresText);
  if (!expires) {
    log.Warn("ротация: неверный формат expires_at", "value", expiresText);
    return;
  }
  SysTime now = opts.now ? opts.now() : std::chrono::system_clock::now();
  // With an hour's margin, expiry at 12:00 is skipped at 10:59 and renewed at 11:00; an expired
  // token gives a negative remainder and is renewed too.
  if (*expires - now > opts.renewWithin) return;

  cloudapi::Client client(cfg->advanced.activation_url,
                          opts.agentVersion.empty() ? AgentVersion() : opts.agentVersion);
  auto [callCtx, cancel] = WithTimeout(ctx, opts.callTimeout);
  auto resp = client.Rotate(callCtx, cfg->session.token);
  cancel();
  if (!resp || !resp->Valid) {
    log.Warn("ротация не удалась", "err", resp ? std::string() : resp.error().Message(), "code",
             resp ? resp->Error : std::string());
    return;
  }
  auto saved = config::Mutate(configPath, [&](config::Config& c) -> Result<void> {
    c.session.token = resp->Token;
    c.session.expires_at = resp->ExpiresAt;
    // An empty pool in the answer keeps the stored one.
    if (!resp->TunnelPool.empty()) c.advanced.tunnel_pool = resp->TunnelPool;
    return {};
  });
  if (!saved) {
    log.Warn("ротация: не удалось сохранить новый токен", "err", saved.error());
    return;
  }
  // The pool goes first, so it is in place when the new token arrives.
  if (!resp->TunnelPool.empty() && tunnel.SetPool) tunnel.SetPool(resp->TunnelPool);
  if (tunnel.SetSessionToken) tunnel.SetSessionToken(resp->Token);
  log.Info("сессионный токен обновлён", "expires_at", resp->ExpiresAt);
}

void rotateLoop(const Ctx& ctx, const std::string& configPath, const SessionUpdater& tunnel,
                const transport::Logger& log, const RotateOptions& opts) {
  auto next = Clock::now() + opts.every;
  for (;;) {
    if (ctx->WaitFor(next - Clock::now())) return;
    rotateOnce(ctx, configPath, tunnel, log, opts);
    // Ticks that fell due during a long call are not queued up.
    next += opts.every;
    auto now = Clock::now();
    while (next <= now) next += opts.every;
  }
}

}  // namespace vorta::cmd
