// The CDN hosts of the marking service: kept fresh by a loop, skipped for a while when a check
// fails on them, and the emergency pause that the operator's 203 answer starts.

#include <mutex>

#include "chz/cdn.h"
#include "chz/service.h"

namespace vorta::chz {

Result<void> Service::RefreshCDNHosts(const Ctx& ctx, const std::string& infoURL) {
  std::string key;
  {
    std::shared_lock lk(mu_);
    key = certTK_;
  }
  if (key.empty()) return Error::New("чз: CDN-обновление невозможно без CertTK");
  auto hosts = RefreshCDN(ctx, httpc_.get(), key, infoURL, opts_.cdnProbeTimeout);
  if (!hosts) return hosts.error();
  const std::size_t n = hosts->size();
  {
    std::unique_lock lk(mu_);
    cdnHosts_ = std::move(*hosts);
    cdnRefreshed_ = now();
  }
  persistMarking();
  if (Logger) Logger->Info("чз: список CDN обновлён", "hosts", n);
  return {};
}

void Service::RunCDNLoop(const Ctx& ctx, const std::string& infoURL) {
  for (;;) {
    if (waitFor(ctx, jitterOf(opts_.cdnFirstDelay))) return;
    auto r = RefreshCDNHosts(ctx, infoURL);
    if (r) break;
    if (Logger) Logger->Warn("чз: первичное обновление CDN не удалось (повтор)", "err", r.error());
  }
  // Then on a plain ticker: a tick that fell due during a long refresh is taken at once.
  const Clock::duration period = std::max<Clock::duration>(opts_.cdnPeriod, std::chrono::milliseconds(1));
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    const auto now = Clock::now();
    if (next > now) {
      if (waitFor(ctx, next - now)) return;
    } else if (ctx->Done()) {
      return;
    }
    while (next <= Clock::now()) next += period;
    if (auto r = RefreshCDNHosts(ctx, infoURL); !r && Logger) {
      Logger->Warn("чз: периодическое обновление CDN не удалось", "err", r.error());
    }
  }
}

std::vector<std::string> Service::liveCDNHosts() {
  std::unique_lock lk(mu_);
  const SysTime t = now();
  std::vector<std::string> live;
  for (const auto& host : cdnHosts_) {
    auto it = deadNodes_.find(host);
    if (it == deadNodes_.end() || it->second <= t) live.push_back(host);
  }
  return live.empty() ? cdnHosts_ : live;
}

void Service::markNodeDead(const std::string& host) {
  std::unique_lock lk(mu_);
  deadNodes_[host] = now() + opts_.deadHostFor;
}

void Service::armEmergency() {
  std::unique_lock lk(mu_);
  emergencyUntil_ = now() + opts_.emergencyPause;
}

bool Service::emergencyActive(const Ctx& ctx) {
  SysTime until;
  std::string key;
  {
    std::shared_lock lk(mu_);
    until = emergencyUntil_;
    key = certTK_;
  }
  if (until == SysTime{}) return false;
  if (now() < until) return true;
  // The pause has run out: the first live host says whether the emergency still holds.
  auto hosts = liveCDNHosts();
  if (!hosts.empty()) {
    if (cdnEmergencyProbe(ctx, *httpc_, key, hosts.front(), opts_.cdnProbeTimeout).emergency) {
      armEmergency();
      return true;
    }
  }
  {
    std::unique_lock lk(mu_);
    emergencyUntil_ = SysTime{};
  }
  if (Logger) Logger->Info("[CHZ] аварийная ситуация снята — онлайн-проверки возобновлены");
  return false;
}

}  // namespace vorta::chz
