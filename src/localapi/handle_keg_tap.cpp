#include "base/json.h"
#include "chz/marking_code.h"
#include "chzcloud/client.h"
#include "kegs/keg_json.h"
#include "kegs/routes.h"
#include "localapi/json_io.h"
#include "localapi/server.h"
#include "transport/logger.h"

namespace vorta::localapi {

namespace {

struct kegTapRequest {
  std::string code;
  std::string tapId;

  void bind(JSONFields& f) { f.Str("code", code).Str("tapId", tapId); }
};

kegs::CodeFacts factsOf(const codeResult& r) {
  return {.Sellable = r.sellable, .Sold = r.sold, .Blocked = r.isBlocked, .Found = r.found};
}

// {"ok","keg" (when stored),"degraded","queued" (when true),"reason" (when refused)}.
std::string kegTapAnswer(bool ok, const kegs::Keg* keg, bool degraded, bool queued, std::string_view reason) {
  JsonWriter out(/*htmlSafe=*/true);
  out.BeginObject().Field("ok", ok);
  if (keg) kegs::WriteKeg(out.Key("keg"), *keg);
  out.Field("degraded", degraded);
  if (queued) out.Field("queued", true);
  if (!reason.empty()) out.Field("reason", reason);
  return out.EndObject().Take();
}

}  // namespace

// POST /local/v1/keg-tap: a keg is connected to a tap. Its code goes through the code-check
// ladder, the outcome is gated, the connection is sent to the cloud at once (or queued when the
// cloud cannot take it within the budget) and only then is the keg recorded. No lock is held
// while the ladder or the cloud is waited for: the registry is touched once, at the end.
void Server::handleKegTap(Response& w, const Request& r) const {
  const auto start = Clock::now();
  const MarkingDeps* deps = cfg_.marking.get();
  if (!cfg_.cloud || !deps || !deps->Kegs) {
    writeError(w, 503, "kegs unavailable");
    return;
  }
  kegTapRequest req;
  if (!decodeBody(w, r, req)) return;
  const std::string code = kegs::NormalizeKegCode(req.code);
  if (code.empty()) {
    writeError(w, 400, "code required");
    return;
  }
  const auto wait = deps->EffectiveOnlineWait();

  const codesCheckResponse checked = runCodesLadder(r.ctx, {code}, deps->FiscalDriveNumber);
  codeResult result;
  result.cis = code;
  if (!checked.results.empty()) result = checked.results.front();
  const kegs::GateVerdict gate = kegs::GateKegVerdict(checked.tier, factsOf(result));
  if (!gate.Accept) {
    writeJSONText(w, 200, kegTapAnswer(false, nullptr, false, false, gate.Reason));
    return;
  }

  const std::string_view ki = chz::CodeKey(code);
  chzcloud::KegTap tap;
  tap.inn = cfg_.ctxProv ? cfg_.ctxProv().inn : std::string();
  tap.cis = code;
  tap.ki = std::string(ki);
  tap.tapId = req.tapId;
  tap.connectDate = FormatRFC3339(std::chrono::system_clock::now());
  tap.verdict = {.sellable = result.sellable,
                 .degraded = gate.Degraded,
                 .reqId = result.reqId,
                 .reqTimestamp = result.reqTimestamp,
                 .inst = result.inst,
                 .version = result.version,
                 .expireDate = result.expireDate};
  kegs::Keg keg{.CIS = code,
                .GTIN = std::string(chz::GTINFromCode(ki)),
                .TapID = req.tapId,
                .Status = std::string(kegs::kOnTap),
                .PermissiveReqID = result.reqId,
                .PermissiveReqTimestamp = result.reqTimestamp};

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const auto budget = kegs::CloudBudget(wait, elapsed, cfg_.tuning.kegTapBudget);
  auto [cloudCtx, cancel] = WithTimeout(r.ctx, budget);
  auto sent = cfg_.cloud->SendKegTapNow(cloudCtx, tap);
  cancel();

  bool queued = false;
  if (sent) {
    // The cloud may know the keg better than its code says.
    const chzcloud::KegTapKeg& c = *sent;
    if (!c.gtin.empty()) keg.GTIN = c.gtin;
    if (auto v = kegs::Litres::FromNumberClamped(c.volumeL); v.Micro() > 0) keg.VolumeL = v;
    if (auto p = kegs::Litres::FromNumberClamped(c.pouredL); p.Micro() > 0) keg.PouredL = p;
    if (!c.permissiveReqId.empty()) keg.PermissiveReqID = c.permissiveReqId;
    if (!c.permissiveReqTimestamp.empty()) keg.PermissiveReqTimestamp = c.permissiveReqTimestamp;
  } else {
    if (cfg_.logger) {
      cfg_.logger->Warn("localapi: синхронная регистрация кеги не удалась — ставим в очередь", "err", sent.error().err);
    }
    if (auto q = cfg_.cloud->EnqueueKegTap(tap); !q) {
      if (cfg_.logger) cfg_.logger->Warn("localapi: не удалось поставить регистрацию кеги в очередь", "err", q.error());
      writeError(w, 400, "could not queue registration");
      return;
    }
    queued = true;
  }
  const kegs::Keg stored = deps->Kegs->Upsert(keg);
  writeJSONText(w, 200, kegTapAnswer(true, &stored, gate.Degraded, queued, {}));
}

}  // namespace vorta::localapi
