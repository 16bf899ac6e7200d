/*
 * Decides whether a cloud stock snapshot is recent enough to reach Store::Reconcile, and reports
 * the stale mark either way.
 */
#include "balance/stock_sync.h"

#include "balance/store.h"
#include "transport/logger.h"

namespace vorta::balance {

void ApplyStockSnapshot(Store& store, std::string_view refreshedAt, const std::vector<Allocation>& rows,
                        const std::function<void(bool stale)>& setStale, const transport::Logger* log,
                        SysTime now) {
  std::optional<SysTime> at;
  if (auto parsed = ParseRFC3339(refreshedAt); !parsed.has_error()) at = *parsed;
  // A snapshot exactly six hours old still passes, as does one dated ahead of now, whose age is
  // negative.
  if (at && now - *at > kStockSnapshotMaxAge) {
    if (log) log->Warn("balance: снимок остатков устарел — сверка пропущена", "refreshed_at", refreshedAt);
    if (setStale) setStale(true);
    return;
  }
  if (setStale) setStale(false);
  store.Reconcile(rows, at);
}

}  // namespace vorta::balance
