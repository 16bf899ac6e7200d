// The bearer upkeep of a running agent: a pass a minute, a sign-in when the bearer is missing or
// close to its expiry, and a growing pause after failures.

#include <algorithm>
#include <mutex>

#include "chz/service.h"

namespace vorta::chz {

bool Service::refreshDue() const {
  std::shared_lock lk(mu_);
  if (!enabled_) return false;
  return bearer_.empty() || expiry_ == SysTime{} || expiry_ - now() <= opts_.renewWithin;
}

void Service::RunRefreshLoop(const Ctx& ctx, const ConfigProvider& provider) {
  const Clock::duration tick = std::max<Clock::duration>(opts_.refreshTick, std::chrono::milliseconds(1));
  Clock::duration delay = opts_.retryFirst;
  Clock::time_point nextTick = Clock::now() + tick;
  for (;;) {
    // The settings come from the file each pass: this is how start chz and stop chz reach a
    // running agent.
    if (provider) {
      if (auto block = provider()) LoadFromConfig(*block);
    }
    if (refreshDue()) {
      auto [refreshCtx, cancel] = WithTimeout(ctx, opts_.refreshTimeout);
      auto r = Refresh(refreshCtx);
      cancel();
      if (!r) {
        if (Logger) Logger->Warn("чз: обновление bearer не удалось — повтор", "err", r.error(), "in", delay);
        if (ctx->WaitFor(delay)) return;
        delay = std::min(delay * 2, opts_.retryMax);
        continue;
      }
      delay = opts_.retryFirst;
    }
    // The next tick; one that fell due meanwhile is taken at once, the others are dropped.
    const auto now = Clock::now();
    if (nextTick > now) {
      if (ctx->WaitFor(nextTick - now)) return;
    } else if (ctx->Done()) {
      return;
    }
    while (nextTick <= Clock::now()) nextTick += tick;
  }
}

}  // namespace vorta::chz
