#pragma once
// The local stock balance per GTIN. It starts from the cloud's stock ("ostatki"), takes off what
// the cash desks report as written off, and reconciles with each new cloud snapshot so that a
// write-off the cloud already contains is not taken off twice. Every GTIN gets a lot when a
// snapshot first lists it; the lot's sequence number is its FIFO age.
//
// One mutex guards the whole store and is held across the file write, so the file always holds
// the state of some moment between two operations; "chz_balance.json" is rewritten after every
// applied deduction and every reconciliation. When the file cannot be written, memory stays
// authoritative and the next change writes it again.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "balance/allocation.h"
#include "balance/state.h"
#include "base/timefmt.h"

namespace vorta::transport {
class Logger;
}

namespace vorta::balance {

inline constexpr std::string_view kFileName = "chz_balance.json";

// Write-offs older than this are taken as contained in the cloud's figure and dropped.
inline constexpr std::chrono::hours kDeductionWindow{48};

struct StoreOptions {
  std::function<SysTime()> now;  // system clock when empty
  // Flush each write to disk (file and directory) before the operation returns.
  bool sync = true;
};

class Store final : public BalanceStore {
 public:
  // Loads the file at path (empty path: memory only) for company. A damaged file, or one wrapped
  // on another computer, is moved aside with ".bad" appended and the store starts empty; a file
  // of another company is replaced at once by an empty one. Only a read error other than a
  // missing file fails: "balance: read <path>: <cause>". logger may be null.
  static Result<std::shared_ptr<Store>> New(std::string path, std::string company,
                                            std::shared_ptr<const transport::Logger> logger,
                                            StoreOptions opts = {});

  bool ApplyDeduction(std::string_view key, const std::vector<Allocation>& allocations) override;
  Attribution AttributeFIFO(const std::vector<std::string>& gtins, int64_t qty) const override;
  std::map<std::string, int64_t> Quantities(const std::vector<std::string>& gtins) const override;

  // Applies a cloud stock snapshot: rows are (GTIN, cloud quantity); refreshedAt is the
  // snapshot's own time when it had one.
  void Reconcile(const std::vector<Allocation>& rows, std::optional<SysTime> refreshedAt);

  // A copy of the whole state, as the file holds it.
  State Current() const;

 private:
  Store(std::string path, std::string company, std::shared_ptr<const transport::Logger> logger,
        StoreOptions opts);
  Result<void> load();
  void decrementLocked(const std::string& gtin, int64_t n);
  void reconcileRowLocked(const Allocation& row, std::optional<SysTime> refreshedAt, SysTime now);
  Result<void> persistLocked() const;

  const std::string path_;
  const std::shared_ptr<const transport::Logger> log_;
  const StoreOptions opts_;

  mutable std::mutex mu_;
  State st_;
  // The last file text written, kept for its capacity: the balance is rewritten whole after
  // every change, and growing a text of megabytes afresh each time costs more than writing it.
  mutable std::string text_;
};

}  // namespace vorta::balance
