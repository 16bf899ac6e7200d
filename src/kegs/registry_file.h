#pragma once
// The registry's stored form, "chz_kegs.json": every keg with what the cloud has confirmed of
// it, and the pour notifications already applied.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The records in the order of their connection ("tappedAt", equal times by CIS), side by side
// in one array, with an index by CIS. The listing, the search by tap and the file walk the
// array forward, so their cost grows with the number of kegs and nothing else: records spread
// over memory in the order of their keys (a tree of nodes) would make every step of such a walk
// a fetch from main memory once the registry outgrows the processor's caches.
class KegTable {
 public:
  using iterator = std::vector<Record>::iterator;
  using const_iterator = std::vector<Record>::const_iterator;

  Record* Find(std::string_view cis);
  const Record* Find(std::string_view cis) const;
  // The record under cis; a new one (only its CIS and time set) when there is none. The
  // reference holds until the next change of the table.
  Record& FindOrAdd(std::string_view cis, SysTime tappedAt, bool& created);
  // Removes the records for which drop(key, record) is true, keeping the order of the rest.
  template <class F>
  void EraseIf(F drop) {
    size_t kept = 0;
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (drop(std::as_const(keys_[i]), rows_[i])) continue;
      if (kept != i) {
        rows_[kept] = std::move(rows_[i]);
        keys_[kept] = std::move(keys_[i]);
      }
      ++kept;
    }
    if (kept == rows_.size()) return;
    rows_.resize(kept);
    keys_.resize(kept);
    reindexFrom(0);
  }
  // Replaces the whole table (as read from a file): records by their keys.
  void Assign(std::vector<std::pair<std::string, Record>> records);

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  iterator begin() { return rows_.begin(); }
  iterator end() { return rows_.end(); }
  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  // The key of a record (its CIS when the table made it).
  const std::string& KeyOf(const Record& r) const { return keys_[&r - rows_.data()]; }

 private:
  void reindexFrom(size_t first);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Record> rows_;
  std::vector<std::string> keys_;  // beside rows_, one per record
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;  // key -> position
};

struct Registry {
  KegTable Kegs;
  RecentKeys PourDedupKeys{kPourDedupKeyLimit};
};

// The file's text; buffer lends its capacity (see JsonWriter).
std::string MarshalRegistry(const Registry& r, std::string buffer = {});
Result<Registry> UnmarshalRegistry(std::string_view text);

}  // namespace vorta::kegs
