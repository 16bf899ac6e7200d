/*
 * Converts the balance state to JSON text and back. MarshalState writes the keys by hand, and the
 * readFields overloads read the same keys through the record decoder, so a key renamed on one side
 * must be renamed on the other. Empty parts are left out of the text, and reading has to cope with
 * their absence.
 */
#include "balance/state.h"

#include "base/json.h"

VORTA_JSON_RECORD_NAME(vorta::balance::Lot, "lot")
VORTA_JSON_RECORD_NAME(vorta::balance::DeductionRec, "deductionRec")
VORTA_JSON_RECORD_NAME(vorta::balance::State, "balanceFile")

namespace vorta::balance {

void readFields(JsonReader& r, Lot& l) {
  r.integer("qty", l.Qty);
  r.integer("seq", l.Seq);
  r.integer("cloud", l.Cloud);
  r.boolean("cloud_seen", l.CloudSeen);
}

void readFields(JsonReader& r, DeductionRec& d) {
  r.integer("qty", d.Qty);
  r.time("at", d.At);
}

void readFields(JsonReader& r, State& s) {
  r.str("company", s.Company);
  r.integer("seq", s.Seq);
  r.boolean("seeded", s.Seeded);
  r.map("lots", s.Lots);
  // Emptied first because the key is absent when there were no write-offs; records already in s
  // would otherwise survive the read.
  s.Deductions.clear();
  if (const Json* v = r.find("deductions")) {
    if (!v->is_object()) return r.mismatch("deductions", *v, "map of lists");
    for (auto it = v->begin(); it != v->end(); ++it) {
      auto recs = DecodeJsonList<DeductionRec>(*it);
      // One list that does not decode ends the read here, before the deduplication keys are
      // reached.
      if (recs.has_error()) return r.fail(recs.error());
      s.Deductions.insert_or_assign(it.key(), std::move(*recs));
    }
  }
  std::vector<std::string> keys;
  r.strings("dedup_keys", keys);
  s.DedupKeys.Assign(std::move(keys));
}

std::string MarshalState(const State& s, std::string buffer) {
  JsonWriter w(std::move(buffer));
  w.BeginObject().Field("schema", 2);
  if (!s.Company.empty()) w.Field("company", s.Company);
  w.Field("seq", s.Seq).Field("seeded", s.Seeded).Key("lots").BeginObject();
  for (const auto& [gtin, lot] : s.Lots) {
    w.Key(gtin).BeginObject().Field("qty", lot.Qty).Field("seq", lot.Seq);
    // A cloud figure of 0 is left out, yet a lot sold out in the cloud still differs from one
    // never reconciled: cloud_seen is written for the first only.
    if (lot.Cloud != 0) w.Field("cloud", lot.Cloud);
    if (lot.CloudSeen) w.Field("cloud_seen", true);
    w.EndObject();
  }
  w.EndObject();
  if (!s.Deductions.empty()) {
    w.Key("deductions").BeginObject();
    for (const auto& [gtin, recs] : s.Deductions) {
      w.Key(gtin).BeginArray();
      for (const auto& d : recs) w.BeginObject().Field("qty", d.Qty).Field("at", FormatRFC3339Nano(d.At)).EndObject();
      w.EndArray();
    }
    w.EndObject();
  }
  if (!s.DedupKeys.Keys().empty()) {
    w.Key("dedup_keys").BeginArray();
    for (const auto& k : s.DedupKeys.Keys()) w.String(k);
    w.EndArray();
  }
  return w.EndObject().Take();
}

Result<State> UnmarshalState(std::string_view text) {
  auto j = ParseJson(text);
  if (j.has_error()) return j.error();
  return DecodeJsonRecord<State>(*j);
}

}  // namespace vorta::balance
