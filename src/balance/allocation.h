#pragma once
// What the cash desks ask of the stock balance: which GTINs to write off for a sale (oldest stock
// first) and what was written off. BalanceStore is what the local API reads and changes it
// through. Quantities are whole units.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorta::balance {

// A quantity of one GTIN: a proposed or reported write-off, or a row of a cloud stock snapshot.
struct Allocation {
  std::string GTIN;
  int64_t Qty = 0;

  bool operator==(const Allocation&) const = default;
};

struct Attribution {
  std::vector<Allocation> Allocations;  // oldest lot first
  int64_t Shortfall = 0;                // what the lots could not cover
};

class BalanceStore {
 public:
  virtual ~BalanceStore() = default;
  // Writes the allocations off once per non-empty key; false when the key was seen before.
  virtual bool ApplyDeduction(std::string_view key, const std::vector<Allocation>& allocations) = 0;
  // The oldest-first proposal for qty units among these GTINs; changes nothing.
  virtual Attribution AttributeFIFO(const std::vector<std::string>& gtins, int64_t qty) const = 0;
  // Every listed GTIN with its local quantity (0 without a lot).
  virtual std::map<std::string, int64_t> Quantities(const std::vector<std::string>& gtins) const = 0;
};

}  // namespace vorta::balance
