/*
 * Holds the True API bearer and the settings it is obtained with, and renders them for status
 * readers. Settings enter through LoadFromConfig; Refresh copies what it needs under a shared
 * lock, signs in with no lock held, then stores the outcome under an exclusive one. Success and
 * failure of the sign-in both end in persist, which snapshots the state and hands it to PersistFn.
 * Readers take the shared lock and get copies, so they don't wait for a sign-in in progress.
 */
#include "chz/service.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "chz/auth.h"
#include "chz/certtk.h"
#include "net/http_client.h"

namespace vorta::chz {

namespace {

// The limit of the client that a service given none makes for itself.
constexpr auto kOwnClientTimeout = std::chrono::seconds(30);

// Sets t from text when the text is not empty and parses; otherwise t keeps its value.
void parseInto(const std::string& text, SysTime& t) {
  if (text.empty()) return;
  if (auto parsed = ParseRFC3339(text)) t = *parsed;
}

}  // namespace

std::string StatusJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.Enabled;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("inn", s.INN);
  put("cert_thumbprint", s.CertThumbprint);
  put("base_url", s.BaseURL);
  put("bearer_valid_until", s.BearerValidUntil);
  put("last_refresh_at", s.LastRefreshAt);
  put("last_error", s.LastError);
  if (s.OstatkiStale) j["ostatki_stale"] = true;
  // The replace handler puts U+FFFD in place of invalid UTF-8, for instance in an error text; the
  // default strict handler would throw from dump.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Service::Service(std::shared_ptr<const net::HttpClient> httpc, std::shared_ptr<CSP> csp, ServiceOptions opts)
    : httpc_(httpc ? std::move(httpc)
                   : std::make_shared<const net::HttpClient>(net::HttpClientOptions{.timeout = kOwnClientTimeout})),
      csp_(std::move(csp)),
      opts_(std::move(opts)) {}

SysTime Service::now() const { return opts_.now ? opts_.now() : std::chrono::system_clock::now(); }

Clock::duration Service::jitterOf(Clock::duration d) const { return opts_.jitter ? opts_.jitter(d) : jitter(d); }

bool Service::waitFor(const Ctx& ctx, Clock::duration d) const {
  return opts_.wait ? opts_.wait(ctx, d) : ctx->WaitFor(d);
}

// Bearer and last error are overwritten even by empty values, while an expiry or refresh time that
// is empty or unparsable leaves the one in memory standing.
void Service::LoadFromConfig(const config::Chestnyznak& c) {
  std::unique_lock lk(mu_);
  enabled_ = c.enabled;
  baseURL_ = c.base_url;
  thumb_ = c.cert_thumbprint;
  certStore_ = c.cert_store.empty() ? kStoreUser : c.cert_store;
  inn_ = c.inn;
  bearer_ = c.bearer;
  lastErr_ = c.last_error;
  parseInto(c.bearer_expires_at, expiry_);
  parseInto(c.last_refresh_at, lastRef_);
}

Result<void> Service::Refresh(const Ctx& ctx) {
  std::string base, thumb, store;
  bool enabled = false;
  {
    std::shared_lock lk(mu_);
    base = baseURL_;
    thumb = thumb_;
    store = certStore_;
    enabled = enabled_;
  }
  if (!enabled) return Error::New("чз: служба не активирована");
  if (thumb.empty() || base.empty()) return Error::New("чз: не настроен thumbprint или base_url");

  auto signedIn = AuthFlow(ctx, httpc_.get(), *csp_, base, store.empty() ? kStoreUser : store, thumb, nullptr,
                           [this] { return now(); });
  if (!signedIn) {
    {
      std::unique_lock lk(mu_);
      lastErr_ = signedIn.error().Message();
    }
    // The exclusive lock must be released by here: persist locks mu_ again, and the mutex is not
    // recursive.
    persist();
    return signedIn.error();
  }
  {
    // Token, expiry, refresh time and cleared error change under one lock, so no reader pairs a
    // new token with the old expiry.
    std::unique_lock lk(mu_);
    bearer_ = signedIn->Token;
    expiry_ = signedIn->Expiry;
    lastRef_ = now();
    lastErr_.clear();
  }
  persist();
  if (Logger) Logger->Info("чз: bearer обновлён", "expires_at", FormatRFC3339(signedIn->Expiry));
  return {};
}

void Service::persist() {
  if (!PersistFn) return;
  // Lock order is persistMu_, then mu_. PersistFn runs with persistMu_ still held but mu_ free, so
  // it may call status(), whereas calling Refresh from it could deadlock.
  std::lock_guard order(persistMu_);
  Snapshot snap;
  {
    std::shared_lock lk(mu_);
    snap = Snapshot{bearer_, expiry_, lastRef_, lastErr_};
  }
  if (auto r = PersistFn(snap); !r && Logger) Logger->Warn("чз: persist failed", "err", r.error());
}

Status Service::status() const {
  std::shared_lock lk(mu_);
  // Filled by position: the order must follow the fields of Status, since swapped strings would
  // still compile.
  return Status{enabled_, inn_, thumb_, baseURL_, FormatTimeOrEmpty(expiry_), FormatTimeOrEmpty(lastRef_),
                lastErr_, ostatkiStale_};
}

HealthInfo Service::HealthFields() const {
  std::shared_lock lk(mu_);
  return HealthInfo{enabled_, FormatTimeOrEmpty(expiry_)};
}

void Service::SetOstatkiStale(bool stale) {
  std::unique_lock lk(mu_);
  ostatkiStale_ = stale;
}

}  // namespace vorta::chz
