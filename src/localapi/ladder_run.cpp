// The code-check ladder: the online check and the local module run at once on the check pool;
// the request's task waits at most W for them, and after an online answer at most the veto grace
// for the module. A check that answers after the ladder returned finds nobody waiting; the ended
// deadline context makes it stop early.

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/task_pool.h"
#include "localapi/server.h"
#include "transport/logger.h"

namespace vorta::localapi {

namespace {

// The answers of the two checks, each put in once by its task.
struct Answers {
  std::mutex mu;
  std::condition_variable arrived;
  std::optional<Result<chz::CodesCheckResponse>> online;
  std::optional<Result<lmchz::OutCheckResult>> offline;
};

}  // namespace

codesCheckResponse Server::runCodesLadder(const Ctx& ctx, const std::vector<std::string>& codes,
                                          const std::string& fiscalDriveNumber) const {
  const MarkingDeps* deps = cfg_.marking.get();
  const Clock::duration wait = deps ? deps->EffectiveOnlineWait() : kDefaultOnlineWait;
  const auto deadline = Clock::now() + wait;
  // Both checks share the deadline W; it is cancelled when the ladder returns.
  auto deadlineCtx = WithDeadline(ctx, deadline);
  const Ctx checkCtx = deadlineCtx.first;
  const CancelFn cancel = deadlineCtx.second;
  auto answers = std::make_shared<Answers>();

  bool onlineRunning = false;
  bool offlineRunning = false;
  if (deps && deps->Codes) {
    onlineRunning = true;
    checks_->Submit([answers, checker = deps->Codes, checkCtx, codes, fiscalDriveNumber] {
      auto r = checker->CodesCheck(checkCtx, codes, fiscalDriveNumber);
      std::lock_guard lk(answers->mu);
      answers->online = std::move(r);
      answers->arrived.notify_all();
    });
  }
  if (deps && deps->Offline && deps->Offline->Enabled()) {
    offlineRunning = true;
    checks_->Submit([answers, module = deps->Offline, checkCtx, codes] {
      auto r = module->OutCheck(checkCtx, codes);
      std::lock_guard lk(answers->mu);
      answers->offline = std::move(r);
      answers->arrived.notify_all();
    });
  }

  std::optional<Result<chz::CodesCheckResponse>> online;
  std::optional<Result<lmchz::OutCheckResult>> offline;
  std::optional<Clock::time_point> graceEnd;
  {
    std::unique_lock lk(answers->mu);
    for (;;) {
      if (onlineRunning && answers->online) {
        online = std::move(answers->online);
        onlineRunning = false;
        if (online->has_value() && offlineRunning) graceEnd = Clock::now() + cfg_.tuning.vetoGrace;
      }
      if (offlineRunning && answers->offline) {
        offline = std::move(answers->offline);
        offlineRunning = false;
      }
      const bool onlineGood = online && online->has_value();
      if ((!onlineRunning && !offlineRunning) || (onlineGood && !offlineRunning)) break;
      const auto now = Clock::now();
      if (now >= deadline) break;  // whatever is still running is ignored
      if (graceEnd && now >= *graceEnd) {
        offlineRunning = false;
        continue;
      }
      answers->arrived.wait_until(lk, graceEnd ? std::min(*graceEnd, deadline) : deadline);
    }
  }
  // A check that the ladder's own deadline cut off did not answer within W: like one still
  // running, it is ignored, not reported as a failure of the online check.
  if (online && !online->has_value() && Is(online->error(), ErrDeadlineExceeded) && Clock::now() >= deadline) {
    online.reset();
  }
  cancel();

  codesCheckResponse out;
  if (online && online->has_value()) {
    const auto& resp = online->value();
    out.results = mapOnline(codes, resp.Results, resp.ReqID, resp.ReqTimestamp);
    if (offline && offline->has_value()) applySoldVeto(out.results, offline->value().Codes);
    out.tier = "online";
    return out;
  }
  if (online) {
    if (Is(online->error(), chz::ErrEmergency)) out.reason = "emergency";
    if (cfg_.logger) {
      cfg_.logger->Warn("localapi: online codes/check недоступен — решение по офлайн-уровню", "err", online->error());
    }
  }
  if (offline && offline->has_value()) {
    out.results = mapOfflineResult(codes, offline->value().Codes);
    out.tier = "offline";
  } else {
    out.results = degradeResponse(codes);
    out.tier = "degrade";
  }
  return out;
}

}  // namespace vorta::localapi
