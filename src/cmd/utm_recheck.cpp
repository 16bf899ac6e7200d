/*
 * Checks the UTM at a fixed pace until the context is stopped. Each result replaces the one in the
 * shared runState, and the previous value decides whether a line is logged.
 */
#include "cmd/utm_recheck.h"

#include <mutex>

#include "utm/client.h"

namespace vorta::cmd {

void utmRecheckOnce(const Ctx& ctx, runState& st, const utm::Client& utm, const transport::Logger& log) {
  auto version = utm.Reachable(ctx);
  if (ctx->Done()) return;  // a check cut short by the stop says nothing about the UTM
  bool reachable = version.has_value();
  bool was;
  {
    // The old value is read and both fields are written under one lock, so a reader holding st.mu
    // cannot pair a new flag with an old version. Logging waits until the lock is released.
    std::unique_lock lk(st.mu);
    was = st.utmReachable;
    st.utmReachable = reachable;
    st.utmVersion = reachable ? *version : std::string();
  }
  if (reachable == was) return;
  if (reachable) {
    log.Info("УТМ снова доступен", "version", *version);
  } else {
    log.Warn("УТМ недоступен", "err", version.error());
  }
}

void utmRecheckLoop(const Ctx& ctx, runState& st, const utm::Client& utm, const transport::Logger& log,
                    Clock::duration every) {
  auto next = Clock::now() + every;
  while (!ctx->WaitFor(next - Clock::now())) {
    utmRecheckOnce(ctx, st, utm, log);
    next += every;
    // Skips the ticks that a slow check has overrun instead of running them in a burst. With every
    // at 60 s, a check due at 0 that ends at 130 moves next to 60, 120, then 180. A zero or
    // negative every would never leave this loop.
    for (auto now = Clock::now(); next <= now;) next += every;
  }
}

}  // namespace vorta::cmd
