// Online code checks of the marking service: the codes go in batches of 100 to the live CDN
// hosts, fastest first. A host that fails is skipped for a while and the next one tried; a
// refused CertTK is renewed once per batch; the operator's emergency answer pauses all checks.

#include <mutex>

#include "chz/codes_check.h"
#include "chz/service.h"

namespace vorta::chz {

struct Service::Batch {
  CodesAnswer answer;
  std::string certTK;  // the CertTK in force afterwards
};

Result<CodesCheckResponse> Service::CodesCheck(const Ctx& ctx, const std::vector<std::string>& codes,
                                               const std::string& fiscalDriveNumber) {
  if (codes.empty()) return CodesCheckResponse{};
  if (emergencyActive(ctx)) return ErrEmergency;

  std::string certTK, inn, fdn = fiscalDriveNumber;
  {
    std::shared_lock lk(mu_);
    certTK = certTK_;
    inn = inn_;
    if (fdn.empty()) fdn = fdn_;
  }
  if (certTK.empty()) {
    if (auto r = refreshCertTK(ctx); !r) return Error::Wrap("codes/check: нет CertTK", r.error());
    std::shared_lock lk(mu_);
    certTK = certTK_;
  }

  CodesCheckResponse out;
  out.Results.reserve(codes.size());
  for (std::size_t at = 0; at < codes.size(); at += kCodesPerRequest) {
    const auto first = codes.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last = codes.begin() + static_cast<std::ptrdiff_t>(std::min(codes.size(), at + kCodesPerRequest));
    auto batch = checkBatch(ctx, certTK, fdn, inn, std::vector<std::string>(first, last));
    if (!batch) return batch.error();
    certTK = std::move(batch->certTK);
    auto& a = batch->answer;
    if (out.ReqID.empty() && !a.ReqID.empty()) {
      out.ReqID = std::move(a.ReqID);
      out.ReqTimestamp = std::move(a.ReqTimestamp);
    }
    std::move(a.Results.begin(), a.Results.end(), std::back_inserter(out.Results));
  }
  return out;
}

Result<Service::Batch> Service::checkBatch(const Ctx& ctx, std::string certTK, const std::string& fdn,
                                           const std::string& inn, const std::vector<std::string>& codes) {
  const auto hosts = liveCDNHosts();
  if (hosts.empty()) return Error::New("codes/check: нет CDN-хостов");
  const auto clock = [this] { return now(); };
  auto emergency = [&](const std::string& host) -> Error {
    if (Logger) Logger->Warn("[CHZ] аварийная ситуация (203) — онлайн-проверки приостановлены", "host", host);
    armEmergency();
    return ErrEmergency;
  };

  bool reminted = false;
  Error last;
  for (const auto& host : hosts) {
    if (ctx->Done()) return ctx->Err();
    auto r = chz::CodesCheck(ctx, httpc_.get(), host, certTK, fdn, inn, codes, clock);
    if (r) return Batch{std::move(*r), certTK};
    if (Is(r.error(), ErrEmergency)) return emergency(host);
    if (Is(r.error(), ErrCertTKRejected) && !reminted) {
      reminted = true;
      if (auto minted = refreshCertTK(ctx); !minted) {
        // The old CertTK goes on to the next host; this one refused the token, not the check.
        last = Error::Wrap("codes/check 401 + re-mint failed", minted.error());
        continue;
      }
      {
        std::shared_lock lk(mu_);
        certTK = certTK_;
      }
      r = chz::CodesCheck(ctx, httpc_.get(), host, certTK, fdn, inn, codes, clock);
      if (r) return Batch{std::move(*r), certTK};
      if (Is(r.error(), ErrEmergency)) return emergency(host);
    }
    last = r.error();
    markNodeDead(host);
  }
  return last;
}

}  // namespace vorta::chz
