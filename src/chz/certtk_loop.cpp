// The CertTK upkeep of a running agent: a refresh every pass, and a pass about every interval,
// sooner when the token would otherwise pass 80% of its life, a minute after a failure.

#include <algorithm>
#include <mutex>

#include "chz/service.h"

namespace vorta::chz {

namespace {

constexpr auto kDefaultCertTKInterval = std::chrono::hours(1);
constexpr double kRemintShare = 0.8;

}  // namespace

void Service::maybeRefreshCertTK(const Ctx& ctx) {
  auto [passCtx, cancel] = WithTimeout(ctx, opts_.certTKRefreshTimeout);
  auto r = refreshCertTK(passCtx);
  cancel();
  if (!r && Logger) Logger->Warn("чз: обновление CertTK не удалось", "err", r.error());
}

void Service::RunCertTKLoop(const Ctx& ctx, Clock::duration interval) {
  if (interval <= Clock::duration::zero()) interval = kDefaultCertTKInterval;
  for (;;) {
    maybeRefreshCertTK(ctx);
    Clock::duration wait = jitterOf(interval);
    SysTime expiry;
    bool held = false;
    {
      std::shared_lock lk(mu_);
      held = !certTK_.empty();
      expiry = certTKExpiry_;
    }
    const SysTime t = now();
    if (!held || expiry == SysTime{} || expiry < t) {
      wait = opts_.certTKMinWait;
    } else {
      const auto left = std::chrono::duration_cast<Clock::duration>(expiry - t);
      const Clock::duration share(static_cast<Clock::rep>(static_cast<double>(left.count()) * kRemintShare));
      if (share > Clock::duration::zero() && share < wait) wait = share;
    }
    if (waitFor(ctx, std::max(wait, opts_.certTKMinWait))) return;
  }
}

}  // namespace vorta::chz
