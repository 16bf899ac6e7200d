#pragma once
// The registry's stored form, "chz_kegs.json": every keg with what the cloud has confirmed of
// it, and the pour notifications already applied.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/recent_keys.h"
#include "base/timefmt.h"
#include "kegs/keg.h"

namespace vorta::kegs {

// Pour notification keys remembered for deduplication.
inline constexpr size_t kPourDedupKeyLimit = 512;

struct Record {
  Keg keg;
  Litres SyncedPouredL;    // the highest poured figure the cloud has confirmed
  bool CloudSeen = false;  // the cloud has listed this keg at least once
  SysTime TappedAt;        // when the record was made
};

struct Registry {
  std::map<std::string, Record> Kegs;  // by CIS
  RecentKeys PourDedupKeys{kPourDedupKeyLimit};
};

// The file's text; buffer lends its capacity (see JsonWriter).
std::string MarshalRegistry(const Registry& r, std::string buffer = {});
Result<Registry> UnmarshalRegistry(std::string_view text);

}  // namespace vorta::kegs
