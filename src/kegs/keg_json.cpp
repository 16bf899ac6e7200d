/*
 * Writes registry records as JSON objects into a caller's writer, with each volume going through
 * WriteLitres so that all share one number format.
 */
#include "kegs/keg_json.h"

namespace vorta::kegs {

void WriteLitres(JsonWriter& w, Litres l) {
  // Tested on whole microlitres, so exact: 50,000,000 becomes 50, while 45,500,000 leaves 500,000
  // over and becomes 45.5.
  if (l.Micro() % Litres::kMicroPerLitre == 0) {
    w.Int(l.Micro() / Litres::kMicroPerLitre);
  } else {
    w.Number(l.ToNumber());
  }
}

void WriteKeg(JsonWriter& w, const Keg& k, bool leaveOpen) {
  w.BeginObject();
  w.Field("cis", k.CIS).Field("gtin", k.GTIN).Field("tapId", k.TapID);
  WriteLitres(w.Key("volumeL"), k.VolumeL);
  WriteLitres(w.Key("pouredL"), k.PouredL);
  w.Field("status", k.Status).Field("permissiveReqId", k.PermissiveReqID);
  w.Field("permissiveReqTimestamp", k.PermissiveReqTimestamp);
  // With leaveOpen the caller must end the object.
  if (!leaveOpen) w.EndObject();
}

void WritePourResult(JsonWriter& w, const PourResult& r) {
  w.BeginObject().Field("warn", r.Warn).Field("exceeded", r.Exceeded);
  WriteLitres(w.Key("remainingL"), r.RemainingL);
  w.EndObject();
}

void WritePourRow(JsonWriter& w, const PourRow& r) {
  w.BeginObject().Field("cis", r.CIS);
  WriteLitres(w.Key("pouredL"), r.PouredL);
  w.EndObject();
}

}  // namespace vorta::kegs
