#pragma once
// The handler of the cloud's stock poll: a snapshot that is too old to trust marks the marking
// service's stock as stale and is not reconciled; any other one clears that mark and reconciles
// the balance.

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "balance/allocation.h"
#include "base/timefmt.h"

namespace vorta::transport {
class Logger;
}

namespace vorta::balance {

class Store;

// A snapshot older than this is not reconciled.
inline constexpr std::chrono::hours kStockSnapshotMaxAge{6};

// refreshedAt is the snapshot's time as the cloud wrote it (RFC 3339; empty or unreadable counts
// as unknown, which is reconciled). setStale is told whether the stock is stale and may be empty.
void ApplyStockSnapshot(Store& store, std::string_view refreshedAt, const std::vector<Allocation>& rows,
                        const std::function<void(bool stale)>& setStale, const transport::Logger* log,
                        SysTime now = std::chrono::system_clock::now());

}  // namespace vorta::balance
