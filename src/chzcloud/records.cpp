/*
 * Builds the JSON bodies posted to the marking cloud and reads its answers into plain structs. The
 * encoders fill an insertion-ordered object and pass it to detail::dump; the decoders give
 * detail::decodeObject a callback that copies keys into the result. The push queue stores the text
 * of EncodeVskrytie and EncodeKegTap and later posts it as it stands, so an item queued before a
 * change of format still goes out in the old one.
 */
#include "chzcloud/records.h"

#include "chzcloud/json_util.h"

namespace vorta::chzcloud {

using detail::field;
using detail::json;
using detail::ojson;

namespace {

void putIfNotEmpty(ojson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace

std::string EncodeVskrytie(const Vskrytie& v) {
  ojson j;
  // ojson keeps insertion order, so the order of these assignments is the key order on the wire.
  j["companyId"] = v.companyId;
  j["inn"] = v.inn;
  j["fsrarId"] = v.fsrarId;
  j["exciseStamp"] = v.exciseStamp;
  putIfNotEmpty(j, "printedSerial", v.printedSerial);
  j["productId"] = v.productId;
  j["ean"] = v.ean;
  j["tareVolumeMl"] = v.tareVolumeMl;
  j["station"] = v.station;
  j["user"] = v.user;
  j["openedAtUtc"] = v.openedAtUtc;
  j["idempotencyKey"] = v.idempotencyKey;
  putIfNotEmpty(j, "kind", v.kind);
  return detail::dump(j);
}

std::string EncodeKegTap(const KegTap& t) {
  ojson verdict;
  verdict["sellable"] = t.verdict.sellable;
  verdict["degraded"] = t.verdict.degraded;
  verdict["reqId"] = t.verdict.reqId;
  verdict["reqTimestamp"] = t.verdict.reqTimestamp;
  putIfNotEmpty(verdict, "inst", t.verdict.inst);
  putIfNotEmpty(verdict, "version", t.verdict.version);
  putIfNotEmpty(verdict, "expireDate", t.verdict.expireDate);
  ojson j;
  j["inn"] = t.inn;
  j["cis"] = t.cis;
  j["ki"] = t.ki;
  j["tapId"] = t.tapId;
  j["connectDate"] = t.connectDate;
  j["verdict"] = std::move(verdict);
  return detail::dump(j);
}

std::string EncodeCertTKUpload(const CertTKUpload& u) {
  ojson j;
  j["inn"] = u.inn;
  j["accessToken"] = u.accessToken;
  j["expiresAt"] = u.expiresAt;
  j["readBearer"] = u.readBearer;
  j["bearerExpiresAt"] = u.bearerExpiresAt;
  return detail::dump(j);
}

std::string EncodePourBatch(const std::vector<PourRow>& rows) {
  // Starting from an explicit array makes an empty batch encode as {"rows":[]}; a
  // default-constructed value that nothing is pushed to would be null.
  ojson list = ojson::array();
  for (const auto& r : rows) {
    ojson row;
    row["cis"] = r.cis;
    // JSON has no NaN or infinity and the library writes null for them, so flushKegPours checks
    // for finite values before it encodes.
    row["pouredL"] = r.pouredL;
    list.push_back(std::move(row));
  }
  ojson j;
  j["rows"] = std::move(list);
  return detail::dump(j);
}

Result<OstatkiResult> DecodeOstatki(std::string_view body) {
  return detail::decodeObject<OstatkiResult>(body, [](const json& j, OstatkiResult& out) {
    field(j, "refreshedAt", out.refreshedAt);
    auto rows = j.find("rows");
    if (rows == j.end() || rows->is_null()) return;
    for (const auto& r : rows->get_ref<const json::array_t&>()) {
      detail::requireObject(r, "a stock row");
      // A fresh row each time, so a missing "qty" gives 0 and not the previous row's number.
      OstatkiRow row;
      field(r, "gtin", row.gtin);
      field(r, "qty", row.qty);
      out.rows.push_back(std::move(row));
    }
  });
}

Result<CertTKResult> DecodeCertTK(std::string_view body) {
  return detail::decodeObject<CertTKResult>(body, [](const json& j, CertTKResult& out) {
    field(j, "accessToken", out.accessToken);
    field(j, "expiresAt", out.expiresAt);
    field(j, "readBearer", out.readBearer);
    field(j, "bearerExpiresAt", out.bearerExpiresAt);
    field(j, "expired", out.expired);
  });
}

Result<std::string> DecodeVskrytieVerdict(std::string_view body) {
  struct Verdict {
    bool ingested = false;
    std::string verdict;
    std::string markId;
  };
  auto v = detail::decodeObject<Verdict>(body, [](const json& j, Verdict& out) {
    field(j, "ingested", out.ingested);
    field(j, "verdict", out.verdict);
    field(j, "markId", out.markId);
  });
  if (!v) return v.error();
  // A verdict text wins over the flag: {"ingested":true,"verdict":"x"} gives "x",
  // {"ingested":true} gives "opened" and {} gives "error".
  if (!v->verdict.empty()) return v->verdict;
  return std::string(v->ingested ? "opened" : "error");
}

Result<KegTapKeg> DecodeKegTapAnswer(std::string_view body) {
  return detail::decodeObject<KegTapKeg>(body, [](const json& j, KegTapKeg& out) {
    auto keg = j.find("keg");
    // An answer without a keg is still a success; the caller gets empty strings and zero volumes.
    if (keg == j.end() || keg->is_null()) return;
    detail::requireObject(*keg, "keg");
    field(*keg, "cis", out.cis);
    field(*keg, "gtin", out.gtin);
    field(*keg, "tapId", out.tapId);
    field(*keg, "volumeL", out.volumeL);
    field(*keg, "pouredL", out.pouredL);
    field(*keg, "permissiveReqId", out.permissiveReqId);
    field(*keg, "permissiveReqTimestamp", out.permissiveReqTimestamp);
  });
}

}  // namespace vorta::chzcloud
