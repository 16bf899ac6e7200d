/*
 * Works out keg verdicts, cleaned codes, waits and pour keys from the arguments alone, keeping no
 * state between calls.
 */
#include "kegs/routes.h"

#include <algorithm>

namespace vorta::kegs {

GateVerdict GateKegVerdict(std::string_view tier, const CodeFacts& code) {
  auto refuse = [](const char* reason) { return GateVerdict{false, false, reason}; };
  // The order of the tests matters: a code both sellable and sold is accepted online, where
  // Sellable comes first, but refused offline.
  if (tier == "online") {
    if (code.Sellable) return {true, false, {}};
    if (code.Sold) return refuse("mark_sold");
    if (code.Blocked) return refuse("mark_blocked");
    return refuse(code.Found ? "mark_not_sellable" : "mark_not_found");
  }
  if (tier == "offline") {
    if (code.Sold) return refuse("mark_sold");
    if (code.Blocked) return refuse("mark_blocked");
    if (code.Sellable) return {true, false, {}};
    return {true, true, {}};
  }
  // Neither source answered: the till may go on, the connection is marked as unchecked.
  return {true, true, {}};
}

std::string NormalizeKegCode(std::string_view code) {
  auto dropControl = [&] {
    while (!code.empty() && static_cast<unsigned char>(code.front()) < 0x20) code.remove_prefix(1);
  };
  dropControl();
  if (code.size() >= 3 && code.front() == ']') code.remove_prefix(3);
  // A second pass, because a control character can also stand between the prefix and the code.
  dropControl();
  return std::string(code);
}

std::chrono::milliseconds CloudBudget(std::chrono::milliseconds onlineWait, std::chrono::milliseconds elapsed,
                                      const CloudBudgetRule& rule) {
  const std::chrono::milliseconds total = std::max(onlineWait + rule.beyondWait, rule.atLeastTotal);
  // With a 1.5 s wait the total is 6 s: after 1 s spent 4.3 s remain, after 5.5 s the result would
  // be -0.2 s and the floor gives 0.5 s.
  return std::max(total - elapsed - rule.reserve, rule.floor);
}

std::string PourKey(std::string_view orderID, std::string_view chequeID) {
  // A bare "/" would be one key shared by all pours without ids, making the second look like a
  // repeat.
  if (orderID.empty() && chequeID.empty()) return {};
  return std::string(orderID) + "/" + std::string(chequeID);
}

}  // namespace vorta::kegs
