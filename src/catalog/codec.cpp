#include "catalog/codec.h"

#include <cmath>

#include "base/json.h"

namespace vorta::catalog {

// Decoding target of a whole file; the lists become shared once read.
struct SnapshotRecord {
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

void readFields(JsonReader& r, SnapshotRecord& s) {
  r.str("version", s.Version);
  r.str("fetchedAt", s.FetchedAt);
  r.list("products", s.Products);
  r.list("draft", s.Draft);
}

namespace {

// A whole number of litres is written as an integer ("50", not "50.0"), like the cloud sends it.
Json litresNumber(double v) {
  if (std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) return static_cast<int64_t>(v);
  return v;
}

Json toJSON(const Product& p) {
  Json j = Json::object();
  j["productGuid"] = p.ProductGUID;
  j["gtins"] = p.GTINs;
  j["productGroup"] = p.ProductGroup;
  j["mode"] = p.Mode;
  j["block"] = p.Block;
  if (!p.Kind.empty()) j["kind"] = p.Kind;
  if (p.ContainerVolumeMl != 0) j["containerVolumeMl"] = p.ContainerVolumeMl;
  return j;
}

Json toJSON(const DraftDish& d) {
  Json j = Json::object();
  j["dishGuid"] = d.DishGUID;
  j["portionMl"] = d.PortionMl;
  j["tapId"] = d.TapID;
  if (!d.TapName.empty()) j["tapName"] = d.TapName;
  j["kegCis"] = d.KegCIS;
  j["kegGtin"] = d.KegGTIN;
  j["kegVolumeL"] = litresNumber(d.KegVolumeL);
  j["pouredL"] = litresNumber(d.PouredL);
  if (!d.PermissiveReqID.empty()) j["permissiveReqId"] = d.PermissiveReqID;
  if (!d.PermissiveReqTimestamp.empty()) j["permissiveReqTimestamp"] = d.PermissiveReqTimestamp;
  return j;
}

}  // namespace

std::string MarshalSnapshot(const Snapshot& snap) {
  Json j = Json::object();
  j["version"] = snap.Version;
  j["fetchedAt"] = snap.FetchedAt;
  Json products = Json::array();
  if (snap.Products) {
    for (const auto& p : *snap.Products) products.push_back(toJSON(p));
  }
  j["products"] = std::move(products);
  if (snap.Draft && !snap.Draft->empty()) {
    Json draft = Json::array();
    for (const auto& d : *snap.Draft) draft.push_back(toJSON(d));
    j["draft"] = std::move(draft);
  }
  return DumpJson(j);
}

Result<Snapshot> UnmarshalSnapshot(std::string_view text) {
  auto j = ParseJson(text);
  if (j.has_error()) return j.error();
  auto rec = DecodeJsonRecord<SnapshotRecord>(*j);
  if (rec.has_error()) return rec.error();
  Snapshot snap;
  snap.Version = std::move(rec->Version);
  snap.FetchedAt = std::move(rec->FetchedAt);
  snap.Products = std::make_shared<const std::vector<Product>>(std::move(rec->Products));
  snap.Draft = std::make_shared<const std::vector<DraftDish>>(std::move(rec->Draft));
  return snap;
}

}  // namespace vorta::catalog
