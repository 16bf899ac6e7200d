/*
 * Keeps the keg table in connection order and converts the whole registry to and from JSON text.
 * Writing walks the table and stores each record under its key; reading gathers the records in a
 * map, then Assign sorts them and rebuilds the index. rows_ and keys_ must stay parallel, with
 * index_ giving each key's position, so a change that moves rows has to end in reindexFrom.
 */
#include "kegs/registry_file.h"

#include <algorithm>
#include <map>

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

namespace {

// Connection order: time, then key.
bool before(const Record& a, const std::string& ka, const Record& b, const std::string& kb) {
  // The key settles equal times because std::sort is not stable and could otherwise order such
  // kegs differently from load to load.
  return a.TappedAt != b.TappedAt ? a.TappedAt < b.TappedAt : ka < kb;
}

}  // namespace

// The pointer leads into rows_, so adding or removing a record can leave it dangling.
Record* KegTable::Find(std::string_view cis) {
  auto it = index_.find(cis);
  return it == index_.end() ? nullptr : &rows_[it->second];
}

const Record* KegTable::Find(std::string_view cis) const {
  auto it = index_.find(cis);
  return it == index_.end() ? nullptr : &rows_[it->second];
}

Record& KegTable::FindOrAdd(std::string_view cis, SysTime tappedAt, bool& created) {
  created = false;
  if (Record* rec = Find(cis)) return *rec;
  created = true;
  Record rec;
  // Only the time is set here; the caller fills in keg.CIS when created comes back true.
  rec.TappedAt = tappedAt;
  std::string key(cis);
  // A new keg is normally the latest; a clock set back puts it where its time belongs.
  size_t pos = rows_.size();
  while (pos > 0 && before(rec, key, rows_[pos - 1], keys_[pos - 1])) --pos;
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(rec));
  keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(key));
  // Positions before pos have not moved. With times 10, 20, 30 and a new 25, pos is 2 and two
  // entries are renumbered; a plain append renumbers one.
  reindexFrom(pos);
  return rows_[pos];
}

void KegTable::Assign(std::vector<std::pair<std::string, Record>> records) {
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return before(a.second, a.first, b.second, b.first); });
  rows_.clear();
  keys_.clear();
  index_.clear();
  rows_.reserve(records.size());
  keys_.reserve(records.size());
  for (auto& [key, rec] : records) {
    rows_.push_back(std::move(rec));
    keys_.push_back(std::move(key));
  }
  reindexFrom(0);
}

void KegTable::reindexFrom(size_t first) {
  // A full rebuild must drop the keys EraseIf removed, which would otherwise still point at
  // positions now held by other records or none.
  if (first == 0) index_.clear();
  for (size_t i = first; i < rows_.size(); ++i) index_.insert_or_assign(keys_[i], i);
}

void readFields(JsonReader& r, Registry& reg) {
  std::map<std::string, Record> byKey;
  r.map("kegs", byKey);
  std::vector<std::pair<std::string, Record>> records;
  records.reserve(byKey.size());
  // The map's key becomes the table key, whatever the record's own cis field says.
  for (auto& [key, rec] : byKey) records.emplace_back(key, std::move(rec));
  reg.Kegs.Assign(std::move(records));
  std::vector<std::string> keys;
  r.strings("pourDedupKeys", keys);
  reg.PourDedupKeys.Assign(std::move(keys));
}

std::string MarshalRegistry(const Registry& reg, std::string buffer) {
  JsonWriter w(std::move(buffer));
  w.BeginObject().Field("schema", 1).Key("kegs").BeginObject();
  for (const auto& rec : reg.Kegs) {
    // Left open so that the fields below join the same object; the EndObject after tappedAt closes
    // it.
    WriteKeg(w.Key(reg.Kegs.KeyOf(rec)), rec.keg, true);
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
  // Store::load treats this error and a failed decode alike: the file is quarantined.
  if (j.has_error()) return j.error();
  return DecodeJsonRecord<Registry>(*j);
}

}  // namespace vorta::kegs
