// The catalogue and stock polls: one pull at once, then one per interval, each under its own
// deadline, until the run ends. A failed pull is logged and the next tick tries again.

#include "chzcloud/client.h"
#include "transport/logger.h"

namespace vorta::chzcloud {

namespace {

void pollLoop(const Ctx& ctx, Clock::duration interval, Clock::duration limit, const std::function<void(const Ctx&)>& poll) {
  auto next = Clock::now();
  while (!ctx->Done()) {
    {
      auto [pollCtx, cancel] = WithTimeout(ctx, limit);
      poll(pollCtx);
      cancel();
    }
    // A ticker: the next poll is one interval after the previous one was due, not after it ended.
    next += interval;
    if (auto now = Clock::now(); next < now) next = now;
    if (ctx->WaitFor(next - Clock::now())) return;
  }
}

}  // namespace

void Client::RunCatalogPoll(const Ctx& ctx, Clock::duration interval, const std::string& inn,
                            const std::string& connectionId, const CatalogApplyFn& apply) const {
  if (interval <= Clock::duration::zero()) interval = opts_.defaultPollInterval;
  pollLoop(ctx, interval, opts_.pollLimit, [&](const Ctx& pollCtx) {
    auto snap = PullCatalog(pollCtx, inn, connectionId);
    if (!snap) {
      logger_->Warn("chzcloud: pull catalog не удался", "err", snap.error());
      return;
    }
    if (apply) apply(*snap);
  });
}

void Client::RunOstatkiPoll(const Ctx& ctx, Clock::duration interval, const std::string& inn,
                            const std::string& location, const OstatkiApplyFn& apply) const {
  if (interval <= Clock::duration::zero()) interval = opts_.defaultPollInterval;
  pollLoop(ctx, interval, opts_.pollLimit, [&](const Ctx& pollCtx) {
    auto result = PullOstatki(pollCtx, inn, location);
    if (!result) {
      logger_->Warn("chzcloud: pull остатки не удался", "err", result.error());
      return;
    }
    if (apply) apply(result->refreshedAt, result->rows);
  });
}

}  // namespace vorta::chzcloud
