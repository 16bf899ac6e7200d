#pragma once
// The answers of the cash desks' two balance routes, apart from their HTTP: the oldest-first
// proposal for a sale with the stock that would remain, and the rules that make a deduction
// notification's key and list.

#include <string>
#include <string_view>
#include <vector>

#include "balance/allocation.h"

namespace vorta {
class JsonWriter;
}

namespace vorta::balance {

struct Proposal {
  Attribution attribution;
  // Per GTIN of the product, in its order: the stock left if the cash desk follows the proposal.
  std::vector<Allocation> Remainders;
};

// The FIFO proposal for qty units of a product sold under these GTINs (two lock holds: a
// deduction may fall between them).
Proposal ProposeFIFO(const BalanceStore& store, const std::vector<std::string>& gtins, int64_t qty);

// {"allocations":[...],"shortfall":n,"remainders":[...]}; "remainders" left out when empty.
void WriteProposal(JsonWriter& w, const Proposal& p);

// A notification is deduplicated by "orderId/chequeId" only when both are given.
std::string DeductionKey(std::string_view orderID, std::string_view chequeID);

// The write-offs of a notification: its positions, or its allocations when it has no positions.
const std::vector<Allocation>& DeductionList(const std::vector<Allocation>& positions,
                                             const std::vector<Allocation>& allocations);

}  // namespace vorta::balance
