/*
 * Feeds one catalogue pull to two stores, deriving the kegs from the draught dishes on the way.
 */
#include "kegs/catalog_sync.h"

#include "catalog/store.h"
#include "kegs/store.h"
#include "transport/logger.h"

namespace vorta::kegs {

std::vector<CloudKeg> CloudKegsFromDraft(const std::vector<catalog::DraftDish>& draft) {
  std::vector<CloudKeg> out;
  out.reserve(draft.size());
  for (const auto& d : draft) {
    // Values are matched by position, so their order matters.
    out.push_back({d.KegCIS, d.KegGTIN, d.TapID, Litres::FromNumberClamped(d.KegVolumeL),
                   Litres::FromNumberClamped(d.PouredL), d.PermissiveReqID, d.PermissiveReqTimestamp});
  }
  return out;
}

void ApplyCatalogPull(catalog::Store* cat, Store* kegs, const transport::Logger* log, std::string version,
                      std::string fetchedAt, std::vector<catalog::Product> products,
                      std::vector<catalog::DraftDish> draft) {
  std::vector<CloudKeg> cloudKegs;
  // Must precede Set, which is given draft by move; kegs missing from the list would count as no
  // longer listed.
  if (kegs) cloudKegs = CloudKegsFromDraft(draft);
  if (cat) {
    auto stored = cat->Set(std::move(version), std::move(fetchedAt), std::move(products), std::move(draft));
    if (stored.has_error() && log) log->Warn("catalog: не удалось сохранить снимок", "err", stored.error());
  }
  // An empty list still matters: kegs the cloud listed before become detached, and leave once
  // their litres are confirmed.
  if (kegs) kegs->ReconcileFromCloud(cloudKegs);
}

}  // namespace vorta::kegs
