#pragma once
// The marking service: the state that the True API sign-in, the CertTK, the CDN hosts and the
// code checks share, behind one reader/writer lock that is never held across a network call, a
// signature or a persistence call. The operations live in files of their own: the bearer
// (service.cpp, refresh_loop.cpp), the CertTK (certtk.cpp, certtk_loop.cpp), the CDN hosts and
// the emergency pause (cdn_hosts.cpp), the code checks (codes_walk.cpp) and the cloud's requests
// through the tunnel (handle.cpp, relay.cpp).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/shared_mutex.h"
#include "base/timefmt.h"
#include "chz/codes.h"
#include "chz/csp.h"
#include "config/config.h"
#include "protocol/frames.h"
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

// The CertTK and CDN settings of the start-up (SetMarkingConfig). Zero times: none.
struct MarkingConfig {
  std::string Mode;  // "relay", or anything else for "full"
  std::string PermissiveURL;
  std::string FiscalDriveNumber;
  std::string CertTK;
  SysTime CertTKExpiry{};
  SysTime CertTKMintAt{};
  std::vector<std::string> CdnHosts;
  SysTime CdnRefreshed{};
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

// The timings of the service; tests shorten them.
struct ServiceOptions {
  // The bearer upkeep.
  Clock::duration refreshTick = std::chrono::seconds(60);
  Clock::duration retryFirst = std::chrono::minutes(5);
  Clock::duration retryMax = std::chrono::minutes(30);
  Clock::duration refreshTimeout = std::chrono::seconds(45);
  // A bearer with this much time left, or less, is renewed.
  std::chrono::seconds renewWithin = std::chrono::minutes(30);

  // The CertTK upkeep: the shortest wait between two passes and the limit of one pass.
  Clock::duration certTKMinWait = std::chrono::seconds(60);
  Clock::duration certTKRefreshTimeout = std::chrono::seconds(45);

  // The CDN hosts: the first refresh comes after about this long (jittered) and is repeated
  // so until it succeeds; later ones come at the period.
  Clock::duration cdnFirstDelay = std::chrono::seconds(60);
  Clock::duration cdnPeriod = std::chrono::hours(6);
  // The limit of one health check or emergency probe.
  Clock::duration cdnProbeTimeout = std::chrono::seconds(5);
  // How long a host on which a check failed is skipped.
  Clock::duration deadHostFor = std::chrono::minutes(15);
  // How long online checks pause after the operator declared an emergency.
  Clock::duration emergencyPause = std::chrono::minutes(5);

  // The wall clock; the system clock when empty.
  std::function<SysTime()> now;
  // Spreads a loop's wait (jitter of certtk.h when empty).
  std::function<Clock::duration(Clock::duration)> jitter;
  // How the CertTK and CDN loops wait: true when ctx ended first (ctx->WaitFor when empty).
  std::function<bool(const Ctx&, Clock::duration)> wait;
};

class Service : public CodesChecker {
 public:
  // httpc: the client of every True API and CDN call (null: one with a 30-second limit is made).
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

  // --- CertTK ---

  // The start-up settings: mode, permissive-access base, fiscal drive number, and the stored
  // CertTK and CDN hosts when there are any.
  void SetMarkingConfig(const MarkingConfig& c);
  // Mints a CertTK with the certificate at the permissive-access service, keeps and persists it
  // and hands it to PushCertTKFn.
  Result<void> MintCertTK(const Ctx& ctx);
  // Keeps and persists a CertTK obtained elsewhere (no upload).
  void SetCertTK(std::string token, SysTime expiry);
  // A new CertTK the way the mode asks: minted in "full" mode, pulled from the cloud in "relay".
  Result<void> refreshCertTK(const Ctx& ctx);
  // One refresh under the pass limit; a failure is logged only.
  void maybeRefreshCertTK(const Ctx& ctx);
  // Refreshes the CertTK every pass until ctx ends; the next pass comes after the (jittered)
  // interval, sooner when the token would otherwise run past 80% of its life, never sooner
  // than a minute. interval <= 0 means one hour.
  void RunCertTKLoop(const Ctx& ctx, Clock::duration interval);
  std::string resolvedPermissiveURL() const;

  // --- CDN hosts and the emergency pause ---

  // Fetches the hosts from infoURL, keeps the three fastest healthy ones and persists them.
  Result<void> RefreshCDNHosts(const Ctx& ctx, const std::string& infoURL);
  // The first refresh after about a minute (repeated so until it succeeds), then every six hours.
  void RunCDNLoop(const Ctx& ctx, const std::string& infoURL);
  // The hosts that may be tried now, fastest first; all of them when every one is skipped.
  std::vector<std::string> liveCDNHosts();
  void markNodeDead(const std::string& host);
  void armEmergency();
  // Whether online checks are paused; once the pause has run out, one probe decides.
  bool emergencyActive(const Ctx& ctx);

  // --- Code checks ---

  // Checks the codes in batches of 100 on the live CDN hosts. fiscalDriveNumber empty: the
  // configured one.
  Result<CodesCheckResponse> CodesCheck(const Ctx& ctx, const std::vector<std::string>& codes,
                                        const std::string& fiscalDriveNumber) override;

  // --- The cloud's requests through the tunnel ---

  // "__sign", "__status", "__refresh", "__codes_check", or any other path relayed to the True
  // API with the bearer. A reply or an error frame, with the request's id.
  protocol::RPCResult Handle(const Ctx& ctx, const protocol::RPCRequest& req);

 private:
  struct Batch;

  void persist();
  void persistMarking();
  SysTime now() const;
  Clock::duration jitterOf(Clock::duration d) const;
  bool waitFor(const Ctx& ctx, Clock::duration d) const;
  // Whether a refresh is due now (under the read lock).
  bool refreshDue() const;
  Result<Batch> checkBatch(const Ctx& ctx, std::string certTK, const std::string& fdn, const std::string& inn,
                           const std::vector<std::string>& codes);
  protocol::RPCResult handleSign(const Ctx& ctx, const protocol::RPCRequest& req);
  protocol::RPCResult handleCodesCheckRPC(const Ctx& ctx, const protocol::RPCRequest& req);
  protocol::RPCResult relayCall(const Ctx& ctx, const protocol::RPCRequest& req);

  const std::shared_ptr<const net::HttpClient> httpc_;
  const std::shared_ptr<CSP> csp_;
  const ServiceOptions opts_;

  // Held from taking a snapshot to the end of its write, so that of two writes at once the
  // later state is the one that stays in the file.
  std::mutex persistMu_;
  std::mutex persistMarkingMu_;

  mutable SharedMutex mu_;  // guards every field below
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
  std::string mode_ = "full";
  std::string permissiveURL_;
  std::string fdn_;
  std::string certTK_;
  SysTime certTKExpiry_{};
  SysTime certTKMintAt_{};
  std::vector<std::string> cdnHosts_;  // fastest first
  SysTime cdnRefreshed_{};
  std::map<std::string, SysTime> deadNodes_;  // host -> skipped until
  SysTime emergencyUntil_{};
};

}  // namespace vorta::chz
