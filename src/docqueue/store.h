#pragma once
// The document cache store: a directory of JSON entries keyed by type and identifier, with
// delivery tombstones. It keeps every UTM document on disk until the cloud has acknowledged it,
// and, in directories of its own, serves as the marking push queue and its dead letters.
//
// Layout under the store's directory:
//   {type}/            one subdirectory per document type (0755)
//   {type}/{id}.json   an undelivered entry (0644), replaced atomically through {id}.json.tmp
//   {type}/{id}.done   a delivery tombstone: the body digest, or "delivered" when none was known,
//                      and a pending deletion from the UTM (tombstone.h)
//   {type}/{id}.json.bad  an entry set aside: its name, type or body is not what it must be
//
// Recording a delivery needs no new disk space: the entry file is renamed into its tombstone
// and then shortened, so acknowledgements keep working, and freeing space, on a full disk.
// All state that matters is in the files; the maps in memory are rebuilt at start. One lock
// guards the maps; file reads and writes happen outside it. Safe for use from several tasks.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "docqueue/entry.h"
#include "docqueue/segment.h"

namespace vorta::docqueue {

// Entries whose file could not be written are kept in memory, at most this many.
inline constexpr size_t kMemRetryLimit = 500;

struct StoreOptions {
  // The current time, used for the age of left-over ".tmp" files at start; system clock if empty.
  std::function<SysTime()> now;
  // A ".tmp" file older than this at start is a write that never finished and is deleted.
  std::chrono::nanoseconds orphanAge = std::chrono::seconds(60);
  // Pause after a failed rename of a finished ".tmp" file; three attempts in all.
  std::chrono::milliseconds renamePause{100};
  // Flush each entry's data to disk before its rename and the directory after it, so that an
  // entry that Put reported as written survives a power loss, not only a crash of the process.
  bool sync = true;
  // Receives the start scan's reports about bad files (one line each, with its line end);
  // standard error if empty.
  std::function<void(std::string_view)> reportLine;
};

// An undelivered entry without its body.
struct EntryRef {
  std::string docType;
  std::string docID;
  std::string fetchedAt;
  size_t bodyB64Len = 0;

  std::string Key() const;
};

struct StoreStats {
  int64_t undelivered = 0;  // ".json" files plus entries held in memory
  int64_t bytes = 0;        // total size of those files
};

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Dir() const { return dir_; }

  // Writes the entry atomically and records its digest as known. An empty digest is replaced by
  // the SHA-256 of the bodyB64 text. Invalid segments fail with
  // "docqueue: invalid segment docType=%q docID=%q". A failed write returns its error and keeps
  // the entry in memory (see FlushMemRetry); a held entry of the same key is replaced.
  Result<void> Put(std::string_view docType, std::string_view docID, int status, const Headers& headers,
                   std::string bodyB64, std::string digest, std::string fetchedAt);

  // The entry's file; none when the segments are invalid or there is no file.
  Result<std::optional<CacheEntry>> Get(std::string_view docType, std::string_view docID) const;

  // Removes the entry's file (a missing one is no error), forgets its known digest and drops a
  // copy held in memory; the tombstone and the delivered mark stay. Invalid segments: nothing.
  Result<void> Delete(std::string_view docType, std::string_view docID);

  // The known body digest of the key (for a delivered key the tombstone's digest; for an entry
  // held in memory its digest), or empty.
  std::string KnownHash(std::string_view docType, std::string_view docID) const;
  bool IsDelivered(std::string_view docType, std::string_view docID) const;
  // Whether the store holds the entry undelivered (its file, or a copy held in memory).
  bool IsUndelivered(std::string_view docType, std::string_view docID) const;

  // Records the delivery: the entry's file becomes its tombstone (renamed, then shortened to the
  // digest: no new space needed); an entry held only in memory gets a tombstone written. With
  // deleteFromUTM the tombstone also records the pending deletion from the UTM (see
  // PendingDeletes). Once the key is marked delivered in memory it stays so even when the
  // tombstone's content could not be written; the error then says so. Invalid segments:
  // nothing, no error.
  Result<void> MarkDelivered(std::string_view docType, std::string_view docID, bool deleteFromUTM = false);

  // The delivered documents whose deletion from the UTM is still to be done, in key order.
  std::vector<std::pair<std::string, std::string>> PendingDeletes() const;
  // The deletion is done (or no longer needed): the tombstone keeps only the digest.
  Result<void> DeleteDone(std::string_view docType, std::string_view docID);

  // Every entry file of every valid type directory plus the entries held in memory, ordered by
  // fetched_at compared as text (stable: type name, then file name, then held order).
  Result<std::vector<CacheEntry>> ListUndelivered() const;

  // The same list in the same order without the bodies, so that a large backlog is never held in
  // memory at once; take each entry with GetUndelivered when its turn comes.
  Result<std::vector<EntryRef>> ListUndeliveredRefs() const;

  // An undelivered entry: the copy held in memory, else its file; none when it is gone
  // (delivered or deleted meanwhile) or the segments are invalid.
  Result<std::optional<CacheEntry>> GetUndelivered(std::string_view docType, std::string_view docID) const;

  // Removes every tombstone whose key is not in keep and forgets those keys.
  void PruneDelivered(const std::set<std::string>& keep);

  // Writes the entries held in memory; those that fail again stay held.
  void FlushMemRetry();

  StoreStats Stats() const;

 private:
  friend Result<std::shared_ptr<Store>> NewStore(std::string dir, StoreOptions opts);
  Store(std::string dir, StoreOptions opts);

  Result<void> scan();
  Result<void> visitUndelivered(const std::function<void(CacheEntry&&)>& fn) const;
  void scanTypeDir(const std::string& type);
  void scanTombstone(const std::string& type, const std::string& id, const std::string& path);
  // Why an entry read from {type}/{name} must not be used, or empty when it is fine.
  static std::string misfiled(const std::string& type, const std::string& name, const CacheEntry& e);
  void setAside(const std::string& path, const std::string& why) const;
  int renameWithRetry(const std::string& from, const std::string& to) const;
  std::string donePath(std::string_view docType, std::string_view docID) const;
  void maybeDeleteOrphan(const std::string& path);
  void report(const std::string& text) const;  // one line on the report sink
  Result<void> writeFile(const CacheEntry& entry);
  std::string typeDir(std::string_view docType) const;
  std::string entryPath(std::string_view docType, std::string_view docID) const;
  void holdLocked(CacheEntry entry);
  // A known key equal to key but for ASCII letter case (they would share a file on Windows).
  std::optional<std::string> caseTwin(const std::string& key) const;
  void dropHeldLocked(const std::string& key);

  const std::string dir_;
  const StoreOptions opts_;

  // Serialises the writers of entry files (Put, Delete, FlushMemRetry), so that a held entry
  // being flushed can never land over a newer entry of the same key written meanwhile.
  std::mutex writeMu_;

  mutable std::mutex mu_;  // guards the structures below
  std::unordered_map<std::string, std::string> seen_;
  std::unordered_set<std::string> delivered_;
  std::deque<CacheEntry> memRetry_;
  std::set<std::pair<std::string, std::string>> pendingDelete_;
};

// Creates the directory (and its parents) and reads what is there: left-over ".tmp" files
// older than the orphan age are deleted, entries that do not parse are reported and deleted,
// entries filed under the wrong name or type or with a body that is not base64 are reported and
// set aside (renamed ".bad").
Result<std::shared_ptr<Store>> NewStore(std::string dir, StoreOptions opts = {});

}  // namespace vorta::docqueue
