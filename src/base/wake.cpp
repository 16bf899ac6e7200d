/*
 * Keeps one pending flag under a mutex: Notify sets it, and TryTake and Wait clear it as they take
 * it, so several Notify calls before a take count as one.
 */
#include "base/wake.h"

namespace vorta {

void WakeSignal::Notify() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::TryTake() {
  std::lock_guard lk(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool WakeSignal::Wait(const Ctx& ctx, Clock::duration timeout) {
  // Registered before lk is taken and thus destroyed after it, so mu_ is free whenever the
  // registration is made or dropped and the callback can lock it.
  auto reg = ctx->OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  const Clock::time_point until = TimeAfter(timeout);
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, until, [&] { return pending_ || ctx->Done(); });
  // A pending wake-up wins even when the context has ended or the time has run out.
  if (!pending_) return false;
  pending_ = false;
  return true;
}

}  // namespace vorta
