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
  s.Deductions.clear();
  if (const Json* v = r.find("deductions")) {
    if (!v->is_object()) return r.mismatch("deductions", *v, "map of lists");
    for (auto it = v->begin(); it != v->end(); ++it) {
      auto recs = DecodeJsonList<DeductionRec>(*it);
      if (recs.has_error()) return r.fail(recs.error());
      s.Deductions.insert_or_assign(it.key(), std::move(*recs));
    }
  }
  std::vector<std::string> keys;
  r.strings("dedup_keys", keys);
  s.DedupKeys.Assign(std::move(keys));
}

std::string MarshalState(const State& s) {
  Json j = Json::object();
  j["schema"] = 2;
  if (!s.Company.empty()) j["company"] = s.Company;
  j["seq"] = s.Seq;
  j["seeded"] = s.Seeded;
  Json lots = Json::object();
  for (const auto& [gtin, lot] : s.Lots) {
    Json l = Json::object();
    l["qty"] = lot.Qty;
    l["seq"] = lot.Seq;
    if (lot.Cloud != 0) l["cloud"] = lot.Cloud;
    if (lot.CloudSeen) l["cloud_seen"] = true;
    lots[gtin] = std::move(l);
  }
  j["lots"] = std::move(lots);
  if (!s.Deductions.empty()) {
    Json deductions = Json::object();
    for (const auto& [gtin, recs] : s.Deductions) {
      Json list = Json::array();
      for (const auto& d : recs) list.push_back(Json{{"qty", d.Qty}, {"at", FormatRFC3339Nano(d.At)}});
      deductions[gtin] = std::move(list);
    }
    j["deductions"] = std::move(deductions);
  }
  if (!s.DedupKeys.Keys().empty()) {
    Json keys = Json::array();
    for (const auto& k : s.DedupKeys.Keys()) keys.push_back(k);
    j["dedup_keys"] = std::move(keys);
  }
  return DumpJson(j);
}

Result<State> UnmarshalState(std::string_view text) {
  auto j = ParseJson(text);
  if (j.has_error()) return j.error();
  return DecodeJsonRecord<State>(*j);
}

}  // namespace vorta::balance
