/*
 * Turns a catalogue into JSON and back. Writing goes from WriteSnapshot through one write overload
 * per list element; reading parses the text, decodes it into a plain SnapshotRecord through the
 * readFields overloads and then moves the lists into shared, constant ones. The key names stand
 * once in readFields and once in write, and the two sets must stay equal for a saved catalogue to
 * load again.
 */
#include "catalog/codec.h"

#include <cmath>

#include "base/json.h"

namespace vorta::catalog {

// Decoding target of a whole file; the lists become shared once read.
struct SnapshotRecord {
  // Plain vectors, because the lists of a Snapshot are const and could not be filled in place.
  std::string Version, FetchedAt;
  std::vector<Product> Products;
  std::vector<DraftDish> Draft;
};

}  // namespace vorta::catalog

VORTA_JSON_RECORD_NAME(vorta::catalog::Product, "Product")
VORTA_JSON_RECORD_NAME(vorta::catalog::DraftDish, "DraftDish")
VORTA_JSON_RECORD_NAME(vorta::catalog::SnapshotRecord, "Snapshot")

namespace vorta::catalog {

void readFields(JsonReader& r, Product& p) {
  r.str("productGuid", p.ProductGUID);
  r.strings("gtins", p.GTINs);
  r.str("productGroup", p.ProductGroup);
  r.str("mode", p.Mode);
  r.boolean("block", p.Block);
  r.str("kind", p.Kind);
  r.integer("containerVolumeMl", p.ContainerVolumeMl);
}

void readFields(JsonReader& r, DraftDish& d) {
  r.str("dishGuid", d.DishGUID);
  r.integer("portionMl", d.PortionMl);
  r.str("tapId", d.TapID);
  r.str("tapName", d.TapName);
  r.str("kegCis", d.KegCIS);
  r.str("kegGtin", d.KegGTIN);
  r.number("kegVolumeL", d.KegVolumeL);
  r.number("pouredL", d.PouredL);
  r.str("permissiveReqId", d.PermissiveReqID);
  r.str("permissiveReqTimestamp", d.PermissiveReqTimestamp);
}

// Reads the two lists element by element, with Product and DraftDish each having their own
// overload above.
void readFields(JsonReader& r, SnapshotRecord& s) {
  r.str("version", s.Version);
  r.str("fetchedAt", s.FetchedAt);
  r.list("products", s.Products);
  r.list("draft", s.Draft);
}

namespace {

// A whole number of litres is written as an integer ("50", not "50.0"), like the cloud sends it.
void writeLitres(JsonWriter& w, double v) {
  // 50.0 passes both tests and is written as 50, while 12.5 fails the first and keeps its
  // fraction. The bound is 2^53, below which a double holds every whole number exactly; it also
  // keeps the cast within int64_t. Infinity and NaN fall through to Number.
  if (std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) {
    w.Int(static_cast<int64_t>(v));
  } else {
    w.Number(v);
  }
}

void write(JsonWriter& w, const Product& p) {
  w.BeginObject().Field("productGuid", p.ProductGUID).Key("gtins").Strings(p.GTINs);
  w.Field("productGroup", p.ProductGroup).Field("mode", p.Mode).Field("block", p.Block);
  // An empty kind and a zero volume are left out, so the text does not tell a zero from a value
  // that was never given.
  if (!p.Kind.empty()) w.Field("kind", p.Kind);
  if (p.ContainerVolumeMl != 0) w.Field("containerVolumeMl", p.ContainerVolumeMl);
  w.EndObject();
}

void write(JsonWriter& w, const DraftDish& d) {
  w.BeginObject().Field("dishGuid", d.DishGUID).Field("portionMl", d.PortionMl).Field("tapId", d.TapID);
  if (!d.TapName.empty()) w.Field("tapName", d.TapName);
  w.Field("kegCis", d.KegCIS).Field("kegGtin", d.KegGTIN);
  // Key returns the writer, so the number lands directly after its key. Both volumes are written
  // even when they are zero, unlike the optional texts around them.
  writeLitres(w.Key("kegVolumeL"), d.KegVolumeL);
  writeLitres(w.Key("pouredL"), d.PouredL);
  if (!d.PermissiveReqID.empty()) w.Field("permissiveReqId", d.PermissiveReqID);
  if (!d.PermissiveReqTimestamp.empty()) w.Field("permissiveReqTimestamp", d.PermissiveReqTimestamp);
  w.EndObject();
}

}  // namespace

void WriteSnapshot(JsonWriter& w, const Snapshot& snap) {
  w.BeginObject().Field("version", snap.Version).Field("fetchedAt", snap.FetchedAt).Key("products").BeginArray();
  // A null list still yields an empty "products" array.
  if (snap.Products) {
    for (const auto& p : *snap.Products) write(w, p);
  }
  w.EndArray();
  // A null list and an empty one are treated alike: no "draft" key at all.
  if (snap.Draft && !snap.Draft->empty()) {
    w.Key("draft").BeginArray();
    for (const auto& d : *snap.Draft) write(w, d);
    w.EndArray();
  }
  w.EndObject();
}

std::string MarshalSnapshot(const Snapshot& snap) {
  JsonWriter w;
  WriteSnapshot(w, snap);
  return w.Take();
}

// A syntax error and a record that does not decode both come back as errors, and no partly filled
// snapshot gets out.
Result<Snapshot> UnmarshalSnapshot(std::string_view text) {
  auto j = ParseJson(text);
  if (j.has_error()) return j.error();
  auto rec = DecodeJsonRecord<SnapshotRecord>(*j);
  if (rec.has_error()) return rec.error();
  Snapshot snap;
  snap.Version = std::move(rec->Version);
  snap.FetchedAt = std::move(rec->FetchedAt);
  // Both pointers are set even for empty lists, so code that dereferences them needs no null check
  // on a loaded snapshot.
  snap.Products = std::make_shared<const std::vector<Product>>(std::move(rec->Products));
  snap.Draft = std::make_shared<const std::vector<DraftDish>>(std::move(rec->Draft));
  return snap;
}

}  // namespace vorta::catalog
