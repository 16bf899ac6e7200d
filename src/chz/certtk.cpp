// The CertTK of the marking service: minting it with the certificate, taking one from the cloud
// in relay mode, the start-up settings and persisting the CertTK and CDN state.

#include "chz/certtk.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "base/base64.h"
#include "base/random.h"
#include "base/text.h"
#include "chz/answer.h"
#include "chz/auth.h"
#include "chz/service.h"
#include "net/http_client.h"

namespace vorta::chz {

namespace {

constexpr std::size_t kNonceBytes = 32;
constexpr auto kPermissiveTimeout = std::chrono::seconds(30);
constexpr std::string_view kPermissivePath = "/api/v3/true-api/auth/permissive-access";

// The answer's access_token and expires_in; other keys are ignored.
Result<void> readPermissiveAnswer(std::string_view body, std::string& token, long long& expiresIn) {
  // With exceptions switched off, malformed text comes back as a discarded value, which has to be
  // tested before any other use.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  if (!j.is_object()) return Error::New(std::string("cannot unmarshal ") + j.type_name() + " into the answer object");
  // A missing or null key leaves the caller's value alone: the token stays empty and the lifetime
  // 0, and requestPermissiveAccess decides what that means.
  if (auto it = j.find("access_token"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error::New(std::string("cannot unmarshal ") + it->type_name() + " into access_token");
    token = it->get<std::string>();
  }
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    // Both "3600" in quotes and 3600.0 are refused here; only a JSON integer passes.
    if (!it->is_number_integer()) {
      return Error::New(std::string("cannot unmarshal ") + it->type_name() + " into expires_in of type integer");
    }
    expiresIn = it->get<long long>();
  }
  return {};
}

}  // namespace

// The arguments are checked before the nonce is drawn and signed, so an incomplete configuration
// never reaches the signer. The nonce is not posted as a field of its own, because the attached
// signature already carries it.
Result<PermissiveAccess> requestPermissiveAccess(const Ctx& ctx, const net::HttpClient* httpc, CSP& csp,
                                                 const std::string& base, const std::string& store,
                                                 const std::string& thumbprint,
                                                 const std::function<SysTime()>& now) {
  // Declared at function scope so that a client made for a null httpc lives until the request is
  // over.
  std::unique_ptr<net::HttpClient> own;
  httpc = &clientOr(httpc, own, kPermissiveTimeout);
  if (thumbprint.empty()) return Error::New("permissive-access: thumbprint обязателен");
  if (base.empty()) return Error::New("permissive-access: base_url пуст");

  auto nonce = RandomBytes(kNonceBytes);
  if (!nonce) return Error::Wrap("permissive-access: nonce", nonce.error());
  auto signature = csp.SignPKCS7(ctx, store, thumbprint, *nonce);
  if (!signature) return Error::Wrap("permissive-access: sign", signature.error());

  nlohmann::ordered_json body;
  body["data"] = Base64Encode(*signature);
  net::HttpRequest req;
  req.method = "POST";
  req.url = TrimTrailingSlashes(base) + std::string(kPermissivePath);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = body.dump();
  auto resp = fetchAnswer(ctx, *httpc, std::move(req), kPermissiveAnswerLimit);
  if (!resp) return resp.error();
  // The status is tested before the truncation flag, so an oversized error page is still reported
  // by its status.
  if (resp->status != 200) {
    return Error::New("permissive-access: status " + std::to_string(resp->status) + ": " + cutBody(resp->body));
  }
  if (resp->truncated) return Error::Wrap("permissive-access", tooLarge(kPermissiveAnswerLimit));

  std::string token;
  long long expiresIn = 0;
  if (auto ok = readPermissiveAnswer(resp->body, token, expiresIn); !ok) {
    return Error::Wrapped("permissive-access: parse: " + ok.error().Message() + " (body: " + cutBody(resp->body) + ")",
                          ok.error());
  }
  // A 200 answer without a usable token counts as a failure, so callers can rely on AccessToken
  // being non-empty on success.
  if (token.empty()) return Error::New("permissive-access: пустой access_token: " + cutBody(resp->body));

  PermissiveAccess out;
  out.AccessToken = std::move(token);
  // The clock is read after the answer has arrived, and the lifetime counts from there: 3600
  // received at 12:00:00 gives an expiry of 13:00:00.
  out.IssuedAt = now ? now() : std::chrono::system_clock::now();
  // A zero or negative lifetime leaves Expiry zero, which RunCertTKLoop treats as unknown and
  // answers with its minimum wait.
  if (expiresIn > 0) out.Expiry = out.IssuedAt + std::chrono::seconds(expiresIn);
  return out;
}

// For a count of 100, q is 20 and the draw is 0 to 19, so the result lies between 90 and 109. With
// a count below 5, q would be 0 and the draw's upper bound -1, an invalid range, hence the early
// return; negative durations leave there too.
Clock::duration jitter(Clock::duration d) {
  const auto q = d.count() / 5;
  if (q <= 0) return d;
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<Clock::rep> draw(0, q - 1);
  return d - d / 10 + Clock::duration(draw(gen));
}

// Any mode other than "relay", in whatever case or padding, becomes "full". The settings are put
// in memory only; nothing is persisted from here.
void Service::SetMarkingConfig(const MarkingConfig& c) {
  std::unique_lock lk(mu_);
  std::string mode = TrimSpace(c.Mode);
  // The cast to unsigned char is needed because tolower is undefined for negative char values,
  // which non-ASCII bytes can be.
  for (char& ch : mode) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  mode_ = mode == "relay" ? "relay" : "full";
  permissiveURL_ = c.PermissiveURL;
  fdn_ = c.FiscalDriveNumber;
  // An empty token or host list in the settings keeps what the service already holds. Each value
  // is replaced together with its times, so a token is never paired with another token's expiry.
  if (!c.CertTK.empty()) {
    certTK_ = c.CertTK;
    certTKExpiry_ = c.CertTKExpiry;
    certTKMintAt_ = c.CertTKMintAt;
  }
  if (!c.CdnHosts.empty()) {
    cdnHosts_ = c.CdnHosts;
    cdnRefreshed_ = c.CdnRefreshed;
  }
}

// Takes mu_ itself, so it must not be called with that lock held. A configured URL wins; otherwise
// the choice follows whether the base URL contains "sandbox".
std::string Service::resolvedPermissiveURL() const {
  std::shared_lock lk(mu_);
  std::string u = TrimTrailingSlashes(TrimSpace(permissiveURL_));
  if (!u.empty()) return u;
  return baseURL_.find("sandbox") != std::string::npos ? config::ChzSandboxBase() : config::ChzProdBase();
}

// Works in three stages: copy the settings under a shared lock, sign and call the service with no
// lock held, then store the result under an exclusive lock. A slow signer or network thus does not
// block readers, and a failure leaves the previous token in place.
Result<void> Service::MintCertTK(const Ctx& ctx) {
  std::string thumb, store;
  CertTKSnapshot upload;
  {
    std::shared_lock lk(mu_);
    thumb = thumb_;
    store = certStore_;
    // The upload's identity and bearer are copied together with the thumbprint, so they describe
    // the state in which the mint began.
    upload.INN = inn_;
    upload.ReadBearer = bearer_;
    upload.BearerExpiresAt = expiry_;
  }
  if (thumb.empty()) return Error::New("permissive-access: thumbprint не настроен");

  auto access = requestPermissiveAccess(ctx, httpc_.get(), *csp_, resolvedPermissiveURL(),
                                        store.empty() ? kStoreUser : store, thumb, [this] { return now(); });
  if (!access) return access.error();
  {
    std::unique_lock lk(mu_);
    certTK_ = access->AccessToken;
    certTKExpiry_ = access->Expiry;
    certTKMintAt_ = access->IssuedAt;
  }
  // Called after the exclusive lock is gone, because persistMarking locks mu_ again.
  persistMarking();
  if (PushCertTKFn) {
    upload.AccessToken = access->AccessToken;
    upload.ExpiresAt = access->Expiry;
    PushCertTKFn(upload);
  }
  if (Logger) Logger->Info("чз: CertTK выпущен (permissive-access)", "expires_at", FormatTimeOrEmpty(access->Expiry));
  return {};
}

// The mint time becomes the moment of installation by the local clock, as the caller passes no
// issue time.
void Service::SetCertTK(std::string token, SysTime expiry) {
  {
    std::unique_lock lk(mu_);
    certTK_ = std::move(token);
    certTKExpiry_ = expiry;
    certTKMintAt_ = now();
  }
  persistMarking();
}

// Relay mode takes the token from the cloud and does no signing; any other mode mints. Every
// failed check returns before SetCertTK, so the held token survives a bad pull.
Result<void> Service::refreshCertTK(const Ctx& ctx) {
  std::string mode;
  {
    std::shared_lock lk(mu_);
    mode = mode_;
  }
  if (mode != "relay") return MintCertTK(ctx);
  if (!CloudPullCertTK) return Error::New("чз RELAY: нет источника CertTK (CloudPullCertTK не настроен)");
  auto pulled = CloudPullCertTK(ctx);
  if (!pulled) return pulled.error();
  if (pulled->Token.empty()) return Error::New("чз RELAY: облако вернуло пустой CertTK");
  if (pulled->Expired) return Error::New("чз RELAY: облако отдаёт просроченный CertTK — пропускаю установку");
  SetCertTK(pulled->Token, pulled->Expiry);
  if (Logger) Logger->Info("чз: CertTK получен из облака (relay)", "expires_at", FormatTimeOrEmpty(pulled->Expiry));
  return {};
}

void Service::persistMarking() {
  if (!MarkingPersistFn) return;
  // This lock is taken before the snapshot and held through the write. Without it, two callers
  // could take snapshots in one order and write them in the other, leaving the older state stored.
  // The lock order is persistMarkingMu_, then mu_.
  std::lock_guard order(persistMarkingMu_);
  MarkingSnapshot snap;
  {
    std::shared_lock lk(mu_);
    snap = MarkingSnapshot{certTK_, certTKExpiry_, certTKMintAt_, cdnHosts_, cdnRefreshed_};
  }
  // The write runs with mu_ released, so slow storage does not hold up token readers. A failure is
  // only logged, and the token in memory stays in use.
  if (auto r = MarkingPersistFn(snap); !r && Logger) Logger->Warn("чз: persist marking failed", "err", r.error());
}

}  // namespace vorta::chz
