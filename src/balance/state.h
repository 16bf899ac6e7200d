#pragma once
// The whole content of the stock balance: per GTIN a lot (its local quantity and its FIFO age)
// and the recent write-offs that the cloud's figure may not contain yet. Also the content of
// "chz_balance.json".

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/recent_keys.h"
#include "base/timefmt.h"

namespace vorta::balance {

struct Lot {
  int64_t Qty = 0;         // local quantity, never below 0
  int64_t Seq = 0;         // FIFO age: the order of the GTIN's first appearance; never changes
  int64_t Cloud = 0;       // the quantity of the last cloud snapshot applied
  bool CloudSeen = false;  // the lot has been through a reconciliation

  bool operator==(const Lot&) const = default;
};

// One write-off not yet known to be contained in the cloud's figure.
struct DeductionRec {
  int64_t Qty = 0;
  SysTime At;  // when it was applied

  bool operator==(const DeductionRec&) const = default;
};

// Notification keys remembered for deduplication.
inline constexpr size_t kDedupKeyLimit = 512;

struct State {
  std::string Company;
  int64_t Seq = 0;  // the last sequence number handed out
  bool Seeded = false;  // a reconciliation has run
  std::map<std::string, Lot> Lots;
  std::map<std::string, std::vector<DeductionRec>> Deductions;  // oldest first
  RecentKeys DedupKeys{kDedupKeyLimit};                         // oldest first
};

// The file's text; buffer lends its capacity (see JsonWriter).
std::string MarshalState(const State& s, std::string buffer = {});
Result<State> UnmarshalState(std::string_view text);

}  // namespace vorta::balance
