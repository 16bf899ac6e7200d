#include "kegs/registry_file.h"

#include "kegs/keg_json.h"

VORTA_JSON_RECORD_NAME(vorta::kegs::Record, "record")
VORTA_JSON_RECORD_NAME(vorta::kegs::Registry, "kegsFile")

namespace vorta::kegs {

namespace {

// A stored volume; the file is ours, so a value out of range is held at the range's end.
void readLitres(JsonReader& r, const char* key, Litres& out) {
  double v = 0;
  r.number(key, v);
  out = Litres::FromNumberClamped(v);
}

}  // namespace

void readFields(JsonReader& r, Record& rec) {
  Keg& k = rec.keg;
  r.str("cis", k.CIS);
  r.str("gtin", k.GTIN);
  r.str("tapId", k.TapID);
  readLitres(r, "volumeL", k.VolumeL);
  readLitres(r, "pouredL", k.PouredL);
  r.str("status", k.Status);
  r.str("permissiveReqId", k.PermissiveReqID);
  r.str("permissiveReqTimestamp", k.PermissiveReqTimestamp);
  readLitres(r, "syncedPouredL", rec.SyncedPouredL);
  r.boolean("cloudSeen", rec.CloudSeen);
  r.time("tappedAt", rec.TappedAt);
}

void readFields(JsonReader& r, Registry& reg) {
  r.map("kegs", reg.Kegs);
  std::vector<std::string> keys;
  r.strings("pourDedupKeys", keys);
  reg.PourDedupKeys.Assign(std::move(keys));
}

std::string MarshalRegistry(const Registry& reg, std::string buffer) {
  JsonWriter w(std::move(buffer));
  w.BeginObject().Field("schema", 1).Key("kegs").BeginObject();
  for (const auto& [cis, rec] : reg.Kegs) {
    WriteKeg(w.Key(cis), rec.keg, true);
    if (rec.SyncedPouredL.Micro() != 0) WriteLitres(w.Key("syncedPouredL"), rec.SyncedPouredL);
    if (rec.CloudSeen) w.Field("cloudSeen", true);
    w.Field("tappedAt", FormatRFC3339Nano(rec.TappedAt)).EndObject();
  }
  w.EndObject();
  if (!reg.PourDedupKeys.Keys().empty()) {
    w.Key("pourDedupKeys").BeginArray();
    for (const auto& key : reg.PourDedupKeys.Keys()) w.String(key);
    w.EndArray();
  }
  return w.EndObject().Take();
}

Result<Registry> UnmarshalRegistry(std::string_view text) {
  auto j = ParseJson(text);
  if (j.has_error()) return j.error();
  return DecodeJsonRecord<Registry>(*j);
}

}  // namespace vorta::kegs
