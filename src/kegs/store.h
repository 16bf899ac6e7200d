#pragma once
// The keg registry. A keg enters it when it is connected to a tap (keg-tap), at its first pour
// reported by code, or when the cloud lists it; it goes "detached" when the cloud stops listing
// it, and leaves once the cloud has confirmed all its poured litres.
//
// One mutex guards the whole registry and is held across the file write, so "chz_kegs.json"
// always holds the state of some moment between two operations. When the file cannot be
// written, memory stays authoritative and the next change writes it again.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "kegs/keg.h"
#include "kegs/registry_file.h"

namespace vorta::transport {
class Logger;
}

namespace vorta::kegs {

inline constexpr std::string_view kFileName = "chz_kegs.json";

struct StoreOptions {
  std::function<SysTime()> now;  // system clock when empty
  // Flush each write to disk (file and directory) before the operation returns.
  bool sync = true;
};

class Store final : public KegStore {
 public:
  // Loads the file at path (empty path: memory only). A damaged file, or one wrapped on another
  // computer, is moved aside with ".bad" appended and the registry starts empty. Only a read
  // error other than a missing file fails: "kegs: read <path>: <cause>". logger may be null.
  static Result<std::shared_ptr<Store>> New(std::string path, std::shared_ptr<const transport::Logger> logger,
                                            StoreOptions opts = {});

  std::vector<PourResult> ApplyPourBatch(std::string_view key, const std::vector<PourInput>& inputs) override;
  std::vector<Keg> Snapshot() const override;
  // A keg without a CIS is given back unchanged and not stored.
  Keg Upsert(const Keg& keg) override;

  // Takes the cloud's view of the kegs (one per draught dish of a catalogue pull).
  void ReconcileFromCloud(const std::vector<CloudKeg>& cloud);
  // Every keg with litres the cloud has not confirmed: its total poured litres, by CIS.
  std::vector<PourRow> PendingPours() const;
  // The cloud has taken these totals.
  void MarkPoursSynced(const std::vector<PourRow>& rows);

 private:
  Store(std::string path, std::shared_ptr<const transport::Logger> logger, StoreOptions opts);
  Result<void> load();

  struct Merge {
    std::string_view CIS, GTIN, TapID;
    Litres VolumeL, PouredL;
    std::string_view Status, PermissiveReqID, PermissiveReqTimestamp;
  };
  Record& upsertLocked(const Merge& m);
  Record* resolveLocked(std::string_view cis, std::string_view tap);
  // Adds one pour; gives the keg's figures and whether a record changed.
  PourResult addPourLocked(const PourInput& in, bool& changed);
  void persistWarnLocked() const;

  const std::string path_;
  const std::shared_ptr<const transport::Logger> log_;
  const StoreOptions opts_;

  mutable std::mutex mu_;
  Registry reg_;
  // The last file text written, kept for its capacity: the registry is rewritten whole after
  // every change, and growing a text of megabytes afresh each time costs more than writing it.
  mutable std::string text_;
};

// The figures of a keg: "warn" at 90 % poured, "exceeded" beyond its volume, and what remains;
// all zero while the volume is unknown.
PourResult FiguresOf(const Keg& k);

}  // namespace vorta::kegs
