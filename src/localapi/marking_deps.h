#pragma once
// What the marking routes of the local API work with. Present only in the marking setup; the
// EGAIS-only setup has none, and every marking route then gives its "unavailable" or empty answer.
// A route's dependency joins this record with the route.

#include <chrono>
#include <memory>
#include <string>

#include "balance/allocation.h"
#include "catalog/snapshot.h"
#include "chz/codes.h"
#include "kegs/keg.h"
#include "lmchz/checker.h"

namespace vorta::localapi {

inline constexpr std::chrono::milliseconds kDefaultOnlineWait{1500};

struct MarkingDeps {
  std::shared_ptr<const catalog::CatalogStore> Catalog;  // may be absent
  std::shared_ptr<balance::BalanceStore> Balance;        // may be absent
  std::shared_ptr<chz::CodesChecker> Codes;  // the online check (the marking service)
  std::shared_ptr<lmchz::Checker> Offline;   // the local marking module; may be absent
  std::shared_ptr<kegs::KegStore> Kegs;      // may be absent
  std::string FiscalDriveNumber;             // chestnyznak.fiscal_drive_number
  std::chrono::milliseconds OnlineWait{1500};  // lmchz.online_wait_ms (config::LmchzOnlineWait)

  // W, how long a code check waits for its sources: OnlineWait, or 1500 ms when below 1 ms.
  std::chrono::milliseconds EffectiveOnlineWait() const {
    return OnlineWait >= std::chrono::milliseconds(1) ? OnlineWait : kDefaultOnlineWait;
  }
};

}  // namespace vorta::localapi
