// The registry's exchange with the cloud: the cloud's view of the kegs from each catalogue pull,
// and the poured litres that the push queue delivers until the cloud has confirmed them.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kegs/store.h"

namespace vorta::kegs {

void Store::ReconcileFromCloud(const std::vector<CloudKeg>& cloud) {
  // One entry per CIS: of two, the one with more poured litres (the first on a tie).
  std::unordered_map<std::string_view, const CloudKeg*> byCIS;
  for (const auto& c : cloud) {
    if (c.CIS.empty()) continue;
    auto [it, fresh] = byCIS.try_emplace(c.CIS, &c);
    if (!fresh && c.PouredL > it->second->PouredL) it->second = &c;
  }
  std::lock_guard lock(mu_);
  for (const auto& [cis, c] : byCIS) {
    // Listed again: back on tap, even after it was detached.
    Record& rec = upsertLocked({c->CIS, c->GTIN, c->TapID, c->VolumeL, c->PouredL, kOnTap, c->PermissiveReqID,
                                c->PermissiveReqTimestamp});
    rec.CloudSeen = true;
    if (c->PouredL > rec.SyncedPouredL) rec.SyncedPouredL = c->PouredL;
  }
  // A keg that the cloud listed before and no longer lists is off its tap; once nothing is left
  // to report for it, it leaves the registry. Kegs the cloud never listed stay as they are.
  reg_.Kegs.EraseIf([&](const std::string& key, Record& rec) {
    if (!rec.CloudSeen || byCIS.count(key)) return false;
    rec.keg.Status = std::string(kDetached);
    return rec.keg.PouredL <= rec.SyncedPouredL;
  });
  persistWarnLocked();
}

std::vector<PourRow> Store::PendingPours() const {
  std::vector<PourRow> out;
  std::lock_guard lock(mu_);
  for (const auto& rec : reg_.Kegs) {
    // The total is sent, not the difference: a batch delivered twice does no harm.
    if (rec.keg.PouredL > rec.SyncedPouredL) out.push_back({reg_.Kegs.KeyOf(rec), rec.keg.PouredL});
  }
  std::sort(out.begin(), out.end(), [](const PourRow& a, const PourRow& b) { return a.CIS < b.CIS; });
  return out;
}

void Store::MarkPoursSynced(const std::vector<PourRow>& rows) {
  std::lock_guard lock(mu_);
  // A detached keg whose litres are now all confirmed leaves the registry.
  std::unordered_set<std::string_view> done;
  for (const auto& row : rows) {
    Record* rec = reg_.Kegs.Find(row.CIS);
    if (!rec) continue;
    if (row.PouredL > rec->SyncedPouredL) rec->SyncedPouredL = row.PouredL;
    if (rec->keg.Status == kDetached && rec->keg.PouredL <= rec->SyncedPouredL) done.insert(row.CIS);
  }
  if (!done.empty()) reg_.Kegs.EraseIf([&](const std::string& key, const Record&) { return done.count(key) > 0; });
  persistWarnLocked();
}

}  // namespace vorta::kegs
