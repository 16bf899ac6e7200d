#pragma once
// What the marking routes of the local API work with. Present only in the marking setup; the
// EGAIS-only setup has none, and every marking route then gives its "unavailable" or empty answer.
// A route's dependency joins this record with the route.

#include <chrono>
#include <memory>
#include <string>

#include "chz/codes.h"
#include "lmchz/checker.h"

namespace vorta::localapi {

struct MarkingDeps {
  std::shared_ptr<chz::CodesChecker> Codes;  // the online check (the marking service)
  std::shared_ptr<lmchz::Checker> Offline;   // the local marking module; may be absent
  std::string FiscalDriveNumber;             // chestnyznak.fiscal_drive_number
  std::chrono::milliseconds OnlineWait{1500};  // lmchz.online_wait_ms (config::LmchzOnlineWait)
};

}  // namespace vorta::localapi
