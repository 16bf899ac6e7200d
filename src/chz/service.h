#pragma once
// The marking service: the state that the True API sign-in, the CertTK, the CDN hosts and the
// code checks share, behind one reader/writer lock that is never held across a network call, a
// signature or a persistence call. This file holds the record and the bearer half: loading the
// settings, signing in (Refresh), keeping the bearer fresh (RunRefreshLoop), persisting it, and
// the status that the cloud and the health pings see.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "chz/csp.h"
#include "config/config.h"
#include "transport/logger.h"

namespace vorta::net {
class HttpClient;
}

namespace vorta::chz {

// The bearer state handed to PersistFn.
struct Snapshot {
  std::string Bearer;
  SysTime BearerExpiresAt{};  // zero: none
  SysTime LastRefreshAt{};    // zero: never
  std::string LastError;
};

// The CertTK and CDN state handed to MarkingPersistFn.
struct MarkingSnapshot {
  std::string CertTK;
  SysTime CertTKExpiresAt{};
  SysTime CertTKLastMintAt{};
  std::vector<std::string> CdnHosts;
  SysTime CdnRefreshedAt{};
};

// A freshly minted CertTK for the vendor cloud, with the bearer current at the time.
struct CertTKSnapshot {
  std::string INN;
  std::string AccessToken;
  SysTime ExpiresAt{};
  std::string ReadBearer;
  SysTime BearerExpiresAt{};
};

// The marking status as the vendor cloud reads it (StatusJSON gives its wire form).
struct Status {
  bool Enabled = false;
  std::string INN;
  std::string CertThumbprint;
  std::string BaseURL;
  std::string BearerValidUntil;  // RFC 3339 UTC, empty when no expiry is held
  std::string LastRefreshAt;     // RFC 3339 UTC, empty when never
  std::string LastError;
  bool OstatkiStale = false;
};

// {"enabled", "inn", "cert_thumbprint", "base_url", "bearer_valid_until", "last_refresh_at",
// "last_error", "ostatki_stale"} in this order, empty ones (other than enabled) left out.
std::string StatusJSON(const Status& s);

// What a health ping carries of the marking service.
struct HealthInfo {
  bool Enabled = false;
  std::string BearerValidUntil;  // RFC 3339 UTC, empty when no expiry is held
};

using PersistFunc = std::function<Result<void>(const Snapshot&)>;
using MarkingPersistFunc = std::function<Result<void>(const MarkingSnapshot&)>;
using PushCertTKFunc = std::function<void(const CertTKSnapshot&)>;
struct CloudCertTK {
  std::string Token;
  SysTime Expiry{};
  bool Expired = false;
};
using CloudPullCertTKFunc = std::function<Result<CloudCertTK>(const Ctx&)>;
// The configuration's chestnyznak block freshly read, or nothing when it cannot be read.
using ConfigProvider = std::function<std::optional<config::Chestnyznak>()>;

// The timings of the bearer upkeep; tests shorten them.
struct ServiceOptions {
  Clock::duration refreshTick = std::chrono::seconds(60);
  Clock::duration retryFirst = std::chrono::minutes(5);
  Clock::duration retryMax = std::chrono::minutes(30);
  Clock::duration refreshTimeout = std::chrono::seconds(45);
  // A bearer with this much time left, or less, is renewed.
  std::chrono::seconds renewWithin = std::chrono::minutes(30);
  // The wall clock; the system clock when empty.
  std::function<SysTime()> now;
};

class Service {
 public:
  // httpc: the client of every True API and CDN call (may be null: AuthFlow makes its own).
  Service(std::shared_ptr<const net::HttpClient> httpc, std::shared_ptr<CSP> csp, ServiceOptions opts = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Optional behaviour, set before the service is shared; each is tested before a call.
  PersistFunc PersistFn;                // stores the bearer state
  MarkingPersistFunc MarkingPersistFn;  // stores the CertTK and CDN state
  PushCertTKFunc PushCertTKFn;          // uploads a new CertTK to the vendor cloud
  CloudPullCertTKFunc CloudPullCertTK;  // fetches a CertTK from the vendor cloud (relay mode)
  std::shared_ptr<const transport::Logger> Logger;

  // Copies the bearer-related settings of the block: enabled, base, certificate, INN, bearer,
  // last error, and the two times when they parse.
  void LoadFromConfig(const config::Chestnyznak& c);

  // Signs in with the stored settings and keeps the result; the bearer state is persisted after
  // every attempt. A failure keeps the old bearer and records the error.
  Result<void> Refresh(const Ctx& ctx);

  // Keeps the bearer fresh until ctx ends: each pass reloads the settings through provider
  // (when given), renews a bearer that is missing or close to its expiry, and backs off after a
  // failure (5, 10, 20, then 30 minutes).
  void RunRefreshLoop(const Ctx& ctx, const ConfigProvider& provider);

  Status status() const;
  HealthInfo HealthFields() const;
  void SetOstatkiStale(bool stale);

 private:
  void persist();
  SysTime now() const;
  // Whether a refresh is due now (under the read lock).
  bool refreshDue() const;

  const std::shared_ptr<const net::HttpClient> httpc_;
  const std::shared_ptr<CSP> csp_;
  const ServiceOptions opts_;

  mutable std::shared_mutex mu_;  // guards every field below
  bool enabled_ = false;
  std::string baseURL_;
  std::string thumb_;
  std::string certStore_ = kStoreUser;
  std::string inn_;
  std::string bearer_;
  SysTime expiry_{};
  SysTime lastRef_{};
  std::string lastErr_;
  bool ostatkiStale_ = false;
  // The CertTK, CDN and code-check state.
  [[maybe_unused]] std::string mode_;
  [[maybe_unused]] std::string permissiveURL_;
  [[maybe_unused]] std::string fdn_;
  [[maybe_unused]] std::string certTK_;
  [[maybe_unused]] SysTime certTKExpiry_{};
  [[maybe_unused]] SysTime certTKMintAt_{};
  [[maybe_unused]] std::vector<std::string> cdnHosts_;
  [[maybe_unused]] SysTime cdnRefreshed_{};
  [[maybe_unused]] std::map<std::string, SysTime> deadNodes_;
  [[maybe_unused]] SysTime emergencyUntil_{};
};

}  // namespace vorta::chz
