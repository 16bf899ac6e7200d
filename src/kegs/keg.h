#pragma once
// The shop's marked kegs: which keg is on which tap and how much has been poured from it.
// KegStore is what the local API reads and changes the registry through.

#include <string>
#include <string_view>
#include <vector>

#include "kegs/litres.h"

namespace vorta::kegs {

inline constexpr std::string_view kOnTap = "on_tap";
inline constexpr std::string_view kDetached = "detached";

struct Keg {
  std::string CIS;  // the keg's marking code; the registry key
  std::string GTIN;
  std::string TapID;
  Litres VolumeL;  // 0 until some source gives it
  Litres PouredL;
  std::string Status;  // "on_tap" or "detached"
  std::string PermissiveReqID;
  std::string PermissiveReqTimestamp;

  bool operator==(const Keg&) const = default;
};

// One poured portion as a cash desk reports it: by the keg's code, or by the tap alone.
struct PourInput {
  std::string CIS;
  std::string TapID;
  Litres Liters;
};

// How a keg stands after a pour; all zero when the keg's volume is unknown or the pour could not
// be attributed.
struct PourResult {
  bool Warn = false;      // at least 90 % of the keg poured
  bool Exceeded = false;  // more poured than the keg holds
  Litres RemainingL;

  bool operator==(const PourResult&) const = default;
};

// A keg's total poured litres, as delivered to the cloud.
struct PourRow {
  std::string CIS;
  Litres PouredL;

  bool operator==(const PourRow&) const = default;
};

// The cloud's view of one keg, from a draught dish of the catalogue.
struct CloudKeg {
  std::string CIS;
  std::string GTIN;
  std::string TapID;
  Litres VolumeL;
  Litres PouredL;
  std::string PermissiveReqID;
  std::string PermissiveReqTimestamp;
};

class KegStore {
 public:
  virtual ~KegStore() = default;
  // Adds the pours once per non-empty key; one result per input, in order.
  virtual std::vector<PourResult> ApplyPourBatch(std::string_view key, const std::vector<PourInput>& inputs) = 0;
  // Every keg, the longest connected first.
  virtual std::vector<Keg> Snapshot() const = 0;
  // Merges a keg into the registry and gives the stored one.
  virtual Keg Upsert(const Keg& keg) = 0;
};

}  // namespace vorta::kegs
