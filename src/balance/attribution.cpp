/*
 * Combines two reads of a BalanceStore, the oldest-first split and the current quantities, into a
 * proposal and writes it as JSON. The remaining functions settle which key and which list a
 * write-off notification counts under. Nothing here keeps state or changes the stock.
 */
#include "balance/attribution.h"

#include <algorithm>

#include "base/json.h"

namespace vorta::balance {

Proposal ProposeFIFO(const BalanceStore& store, const std::vector<std::string>& gtins, int64_t qty) {
  Proposal p;
  p.attribution = store.AttributeFIFO(gtins, qty);
  auto left = store.Quantities(gtins);
  for (const auto& a : p.attribution.Allocations) {
    auto& q = left[a.GTIN];
    // The quantities are read after the split, so a sale in between can leave less than was
    // proposed: 5 proposed with 3 left gives 0, not -2.
    q = std::max<int64_t>(0, q - a.Qty);
  }
  p.Remainders.reserve(gtins.size());
  for (const auto& g : gtins) p.Remainders.push_back({g, left[g]});
  return p;
}

namespace {

void writeAllocations(JsonWriter& w, const std::vector<Allocation>& list) {
  w.BeginArray();
  for (const auto& a : list) w.BeginObject().Field("gtin", a.GTIN).Field("qty", a.Qty).EndObject();
  w.EndArray();
}

}  // namespace

void WriteProposal(JsonWriter& w, const Proposal& p) {
  w.BeginObject();
  writeAllocations(w.Key("allocations"), p.attribution.Allocations);
  w.Field("shortfall", p.attribution.Shortfall);
  if (!p.Remainders.empty()) writeAllocations(w.Key("remainders"), p.Remainders);
  w.EndObject();
}

std::string DeductionKey(std::string_view orderID, std::string_view chequeID) {
  // An empty key makes ApplyDeduction skip deduplication, so such a notification is applied each
  // time it arrives.
  if (orderID.empty() || chequeID.empty()) return {};
  return std::string(orderID) + "/" + std::string(chequeID);
}

// The result refers to one of the arguments, so both must outlive its use.
const std::vector<Allocation>& DeductionList(const std::vector<Allocation>& positions,
                                             const std::vector<Allocation>& allocations) {
  return positions.empty() ? allocations : positions;
}

}  // namespace vorta::balance
