#include "kegs/pour_delivery.h"

#include "kegs/store.h"

namespace vorta::kegs {

std::vector<chzcloud::PourRow> PendingPourRows(const Store& store) {
  std::vector<chzcloud::PourRow> out;
  for (const auto& p : store.PendingPours()) out.push_back({p.CIS, p.PouredL.ToNumber()});
  return out;
}

void MarkPourRowsSynced(Store& store, const std::vector<chzcloud::PourRow>& rows) {
  std::vector<PourRow> done;
  done.reserve(rows.size());
  // The figures came back as sent; the nearest microlitre is the registry's own value again.
  for (const auto& r : rows) done.push_back({r.cis, Litres::FromNumberClamped(r.pouredL)});
  store.MarkPoursSynced(done);
}

}  // namespace vorta::kegs
