#include "kegs/keg_json.h"

namespace vorta::kegs {

Json LitresJSON(Litres l) {
  if (l.Micro() % Litres::kMicroPerLitre == 0) return l.Micro() / Litres::kMicroPerLitre;
  return l.ToNumber();
}

Json KegJSON(const Keg& k) {
  Json j = Json::object();
  j["cis"] = k.CIS;
  j["gtin"] = k.GTIN;
  j["tapId"] = k.TapID;
  j["volumeL"] = LitresJSON(k.VolumeL);
  j["pouredL"] = LitresJSON(k.PouredL);
  j["status"] = k.Status;
  j["permissiveReqId"] = k.PermissiveReqID;
  j["permissiveReqTimestamp"] = k.PermissiveReqTimestamp;
  return j;
}

Json PourResultJSON(const PourResult& r) {
  Json j = Json::object();
  j["warn"] = r.Warn;
  j["exceeded"] = r.Exceeded;
  j["remainingL"] = LitresJSON(r.RemainingL);
  return j;
}

Json PourRowJSON(const PourRow& r) {
  Json j = Json::object();
  j["cis"] = r.CIS;
  j["pouredL"] = LitresJSON(r.PouredL);
  return j;
}

}  // namespace vorta::kegs
