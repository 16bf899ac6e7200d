#include "docqueue/store.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/digest.h"
#include "base/text.h"
#include "base/utf8.h"
#include "docqueue/fsutil.h"
#include "base/quote.h"
#include "docqueue/tombstone.h"

namespace vorta::docqueue {

namespace {

using detail::DirEntry;
using detail::endsWith;

constexpr mode_t kDirPerms = 0755;
constexpr mode_t kFilePerms = 0644;
constexpr int kRenameAttempts = 3;
constexpr std::string_view kJSON = ".json";
constexpr std::string_view kDone = ".done";
constexpr std::string_view kTmp = ".tmp";
constexpr std::string_view kBad = ".bad";

bool validPair(std::string_view docType, std::string_view docID) {
  return ValidateSegment(docType) && ValidateSegment(docID);
}

// Removing a file that is not there (or whose directory is not a directory) is no failure.
bool missing(int e) { return e == ENOENT || e == ENOTDIR; }

}  // namespace

Store::Store(std::string dir, StoreOptions opts) : dir_(std::move(dir)), opts_(std::move(opts)) {}

Result<std::shared_ptr<Store>> NewStore(std::string dir, StoreOptions opts) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!opts.now) opts.now = [] { return std::chrono::system_clock::now(); };
  if (auto made = MakeDirAll(dir, kDirPerms, opts.sync); made.has_error()) {
    return Error::Wrap("docqueue: mkdir " + dir, made.error());
  }
  std::shared_ptr<Store> store(new Store(std::move(dir), std::move(opts)));
  if (auto scanned = store->scan(); scanned.has_error()) return scanned.error();
  return store;
}

std::string Store::typeDir(std::string_view docType) const {
  std::string path = dir_;
  if (path != "/") path += '/';
  path.append(docType);
  return path;
}

std::string Store::entryPath(std::string_view docType, std::string_view docID) const {
  std::string path = typeDir(docType);
  path.append("/").append(docID).append(kJSON);
  return path;
}

std::string Store::donePath(std::string_view docType, std::string_view docID) const {
  std::string path = typeDir(docType);
  path.append("/").append(docID).append(kDone);
  return path;
}

void Store::report(const std::string& text) const {
  // Names come from the disk and may hold anything; the report stays one line.
  const std::string line = OneLine(text) + "\n";
  if (opts_.reportLine) {
    opts_.reportLine(line);
    return;
  }
  // One write, so concurrent log lines do not cut through it.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// ---- start scan ----------------------------------------------------------------------------

Result<void> Store::scan() {
  std::vector<DirEntry> top;
  if (int e = detail::listDir(dir_, top); e != 0) {
    return Error::Wrap("docqueue: scan readdir", SysError("open", dir_, e));
  }
  for (const auto& ent : top) {
    if (ent.kind == DirEntry::Kind::File) {
      if (endsWith(ent.name, kTmp)) maybeDeleteOrphan(typeDir(ent.name));
      continue;
    }
    if (ent.kind == DirEntry::Kind::Dir && ValidateSegment(ent.name)) scanTypeDir(ent.name);
  }
  return {};
}

void Store::scanTypeDir(const std::string& type) {
  const std::string sub = typeDir(type);
  std::vector<DirEntry> files;
  if (detail::listDir(sub, files) != 0) return;
  for (const auto& f : files) {
    if (f.kind != DirEntry::Kind::File) continue;
    const std::string path = sub + "/" + f.name;
    if (endsWith(f.name, kTmp)) {
      maybeDeleteOrphan(path);
    } else if (endsWith(f.name, kDone)) {
      scanTombstone(type, f.name.substr(0, f.name.size() - kDone.size()), path);
    } else if (endsWith(f.name, kJSON)) {
      std::string content;
      if (int e = detail::readFile(path, content); e != 0) {
        // Not proven corrupt: a file that could not be read now (too many open files, an I/O
        // error) may read fine later, so it is kept.
        report("[DOCQUEUE] unreadable cache file " + path + " (" + SysError(e).Message() + ") — keeping");
        continue;
      }
      auto entry = UnmarshalEntry(content);
      if (entry.has_error()) {
        report("[DOCQUEUE] corrupt cache file " + path + " (" + entry.error().Message() + ") — deleting");
        ::unlink(path.c_str());
        continue;
      }
      std::string why = misfiled(type, f.name, *entry);
      if (why.empty() && !Base64Decode(entry->bodyB64)) why = "body_b64 is not base64";
      if (!why.empty()) {
        setAside(path, why);
        continue;
      }
      std::lock_guard lock(mu_);
      seen_[entry->Key()] = entry->bodySHA256;
    }
  }
}

void Store::scanTombstone(const std::string& type, const std::string& id, const std::string& path) {
  std::string content;
  Tombstone t;
  if (detail::readFile(path, content) == 0) t = ParseTombstone(content);
  if (!content.empty() && TrimSpace(content).starts_with("{")) {
    // A stop came between renaming the entry into its tombstone and shortening it.
    (void)detail::writeFilePlain(path, FormatTombstone(t), kFilePerms);
  }
  const std::string key = Key(type, id);
  std::lock_guard lock(mu_);
  delivered_.insert(key);
  if (!t.digest.empty()) seen_[key] = t.digest;
  if (t.deletePending && ValidateSegment(id)) pendingDelete_.insert({type, id});
}

std::string Store::misfiled(const std::string& type, const std::string& name, const CacheEntry& e) {
  const std::string id = name.substr(0, name.size() - kJSON.size());
  if (!ValidateSegment(id)) return "file name is not a valid identifier";
  if (e.docType != type || e.docID != id) {
    return "entry " + e.docType + "/" + e.docID + " filed as " + type + "/" + id;
  }
  return {};
}

int Store::renameWithRetry(const std::string& from, const std::string& to) const {
  // A file held open by another program (an antivirus scanner, on Windows) cannot be renamed
  // for a moment; anything else will not change by waiting.
  int e = RenameReplacing(from, to);
  for (int attempt = 1; attempt < kRenameAttempts && e == EACCES; ++attempt) {
    std::this_thread::sleep_for(opts_.renamePause);
    e = RenameReplacing(from, to);
  }
  return e;
}

void Store::setAside(const std::string& path, const std::string& why) const {
  // Renamed, not deleted: it may be all that is left of a document, and a person can look at it.
  const std::string bad = path + std::string(kBad);
  if (const int e = renameWithRetry(path, bad); e != 0) {
    report("[DOCQUEUE] bad cache file " + path + " (" + why + ") — ignored; cannot set it aside: " +
           SysError(e).Message());
    return;
  }
  report("[DOCQUEUE] bad cache file " + path + " (" + why + ") — set aside as " + bad);
}

void Store::maybeDeleteOrphan(const std::string& path) {
  SysTime modified;
  if (!detail::modTime(path, modified)) return;
  if (opts_.now() - modified > opts_.orphanAge) ::unlink(path.c_str());
}

// ---- writes --------------------------------------------------------------------------------

Result<void> Store::writeFile(const CacheEntry& entry) {
  const std::string sub = typeDir(entry.docType);
  if (auto made = MakeDirAll(sub, kDirPerms, opts_.sync); made.has_error()) {
    return Error::Wrap("docqueue: mkdir " + sub, made.error());
  }
  auto data = MarshalEntry(entry);
  if (data.has_error()) return Error::Wrap("docqueue: marshal", data.error());
  AtomicWriteOptions how{.perms = kFilePerms,
                         .renameAttempts = kRenameAttempts,
                         .renamePause = opts_.renamePause,
                         .sync = opts_.sync};
  auto written = WriteFileAtomic(entryPath(entry.docType, entry.docID), *data, how);
  if (written.has_error()) {
    const auto& f = written.error();
    switch (f.step) {
      case AtomicWriteFailure::Step::Write:
        // The helper reports a failed open and a failed write as one step; its cause text
        // names the system call.
        if (f.cause.Message().starts_with("open ")) return Error::Wrap("docqueue: open tmp", f.cause);
        return Error::Wrap("docqueue: write tmp", f.cause);
      case AtomicWriteFailure::Step::Close:
        return Error::Wrap("docqueue: close tmp", f.cause);
      case AtomicWriteFailure::Step::Rename:
        return Error::Wrap("docqueue: rename", f.cause);
    }
    return Error::Wrap("docqueue: write tmp", f.cause);
  }
  // The rename itself is only durable once the directory is flushed.
  if (opts_.sync) SyncDir(sub);
  return {};
}

void Store::dropHeldLocked(const std::string& key) {
  std::erase_if(memRetry_, [&](const CacheEntry& held) { return held.Key() == key; });
}

void Store::holdLocked(CacheEntry entry) {
  // Only the newest content of a key is worth writing later; an older copy would otherwise be
  // offered twice and could land over the newer one.
  dropHeldLocked(entry.Key());
  if (memRetry_.size() >= kMemRetryLimit) memRetry_.pop_front();
  memRetry_.push_back(std::move(entry));
}

std::optional<std::string> Store::caseTwin(const std::string& key) const {
  std::lock_guard lock(mu_);
  const std::string folded = ToLower(key);
  for (const auto& [known, digest] : seen_) {
    if (known != key && known.size() == key.size() && ToLower(known) == folded) return known;
  }
  return std::nullopt;
}

Result<void> Store::Put(std::string_view docType, std::string_view docID, int status, const Headers& headers,
                        std::string bodyB64, std::string digest, std::string fetchedAt) {
  if (!validPair(docType, docID)) {
    return Error::New("docqueue: invalid segment docType=" + QuoteText(docType) +
                      " docID=" + QuoteText(docID));
  }
  if (digest.empty()) digest = Sha256Hex(bodyB64);
  CacheEntry entry{.docType = std::string(docType),
                   .docID = std::string(docID),
                   .utmStatus = status,
                   .utmHeaders = headers,
                   .bodyB64 = std::move(bodyB64),
                   .bodySHA256 = std::move(digest),
                   .fetchedAt = std::move(fetchedAt)};
  std::lock_guard writing(writeMu_);
#if defined(_WIN32)
  // Windows file names ignore letter case: a key that differs from a known one only in case
  // would land in that document's file.
  if (auto twin = caseTwin(entry.Key())) {
    return Error::New("docqueue: " + QuoteText(entry.Key()) + " differs from " + QuoteText(*twin) +
                      " only in letter case; the file system cannot hold both");
  }
#endif
  auto written = writeFile(entry);
  std::lock_guard lock(mu_);
  const std::string key = entry.Key();
  if (written.has_error()) {
    holdLocked(std::move(entry));
    return written.error();
  }
  seen_[key] = entry.bodySHA256;
  dropHeldLocked(key);
  return {};
}

void Store::FlushMemRetry() {
  std::lock_guard writing(writeMu_);
  std::deque<CacheEntry> pending;
  {
    std::lock_guard lock(mu_);
    pending.swap(memRetry_);
  }
  for (auto& entry : pending) {
    auto written = writeFile(entry);
    std::lock_guard lock(mu_);
    if (!written.has_error()) {
      seen_[entry.Key()] = entry.bodySHA256;
    } else if (memRetry_.size() < kMemRetryLimit) {
      memRetry_.push_back(std::move(entry));
    }
  }
}

Result<void> Store::Delete(std::string_view docType, std::string_view docID) {
  if (!validPair(docType, docID)) return {};
  const std::string path = entryPath(docType, docID);
  const std::string key = Key(docType, docID);
  std::lock_guard writing(writeMu_);
  const bool removed = ::unlink(path.c_str()) == 0;
  const int e = removed ? 0 : errno;
  std::lock_guard lock(mu_);
  // The caller is done with this item: a copy held in memory must not bring it back.
  dropHeldLocked(key);
  if (!removed && !missing(e)) return Error::Wrap("docqueue: delete", SysError("remove", path, e));
  seen_.erase(key);
  return {};
}

Result<void> Store::MarkDelivered(std::string_view docType, std::string_view docID, bool deleteFromUTM) {
  if (!validPair(docType, docID)) return {};
  const std::string key = Key(docType, docID);
  const std::string path = entryPath(docType, docID);
  const std::string done = donePath(docType, docID);
  Tombstone t{.digest = {}, .deletePending = deleteFromUTM};
  bool held = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = seen_.find(key); it != seen_.end()) t.digest = it->second;
    for (const auto& e : memRetry_) {
      if (e.Key() == key) {
        held = true;
        if (t.digest.empty()) t.digest = e.bodySHA256;
      }
    }
  }
  std::optional<Error> failure;
  {
    std::lock_guard writing(writeMu_);
    const int renamed = renameWithRetry(path, done);
    if (renamed == 0) {
      // The delivery is on disk now, in the entry's own blocks. Shortening it to the digest
      // frees them before writing the few bytes of the tombstone.
      if (t.digest.empty()) {
        std::string content;
        if (detail::readFile(done, content) == 0) t.digest = ParseTombstone(content).digest;
      }
      if (auto w = detail::writeFilePlain(done, FormatTombstone(t), kFilePerms); w.has_error()) {
        failure = Error::Wrap("docqueue: write tombstone", w.error());
      }
    } else if (const int e = renamed; !missing(e)) {
      return Error::Wrap("docqueue: rename into tombstone", SysError("rename", path, e));
    } else {
      // No file: the entry lived in memory only (or was never cached); the tombstone is new.
      const std::string sub = typeDir(docType);
      if (auto made = MakeDirAll(sub, kDirPerms, opts_.sync); made.has_error()) {
        failure = Error::Wrap("docqueue: mkdir for tombstone", made.error());
      } else if (auto w = detail::writeFilePlain(done, FormatTombstone(t), kFilePerms); w.has_error()) {
        failure = Error::Wrap("docqueue: write tombstone", w.error());
      }
    }
    if (opts_.sync && !failure) SyncDir(typeDir(docType));
    std::lock_guard lock(mu_);
    // Delivered from now on, also when the tombstone could not be written: the document is not
    // offered again while the agent runs.
    if (held) dropHeldLocked(key);
    delivered_.insert(key);
    seen_[key] = t.digest.empty() ? std::string(kNoDigest) : t.digest;
    if (deleteFromUTM && !failure) pendingDelete_.insert({std::string(docType), std::string(docID)});
  }
  if (failure) return *failure;
  return {};
}

std::vector<std::pair<std::string, std::string>> Store::PendingDeletes() const {
  std::lock_guard lock(mu_);
  return {pendingDelete_.begin(), pendingDelete_.end()};
}

Result<void> Store::DeleteDone(std::string_view docType, std::string_view docID) {
  if (!validPair(docType, docID)) return {};
  const std::pair<std::string, std::string> key{std::string(docType), std::string(docID)};
  std::string digest;
  {
    std::lock_guard lock(mu_);
    if (!pendingDelete_.contains(key)) return {};
    if (auto it = seen_.find(Key(docType, docID)); it != seen_.end()) digest = it->second;
  }
  const std::string done = donePath(docType, docID);
  Result<void> written;
  {
    std::lock_guard writing(writeMu_);
    struct stat st {};
    if (::stat(done.c_str(), &st) == 0) {  // else pruned meanwhile: nothing to keep
      written = detail::writeFilePlain(done, FormatTombstone({.digest = digest, .deletePending = false}), kFilePerms);
    }
  }
  std::lock_guard lock(mu_);
  pendingDelete_.erase(key);
  // Still recorded on disk when the write failed: the deletion is asked once more after a
  // restart, and answered there as already done.
  if (written.has_error()) return Error::Wrap("docqueue: write tombstone", written.error());
  return {};
}

// ---- reads ---------------------------------------------------------------------------------

Result<std::optional<CacheEntry>> Store::Get(std::string_view docType, std::string_view docID) const {
  if (!validPair(docType, docID)) return std::optional<CacheEntry>{};
  const std::string path = entryPath(docType, docID);
  std::string content;
  if (int e = detail::readFile(path, content); e != 0) {
    if (missing(e)) return std::optional<CacheEntry>{};
    return Error::Wrap("docqueue: read", SysError("read", path, e));
  }
  auto entry = UnmarshalEntry(content);
  if (entry.has_error()) return Error::Wrap("docqueue: corrupt entry " + path, entry.error());
  return std::optional<CacheEntry>(std::move(*entry));
}

std::string Store::KnownHash(std::string_view docType, std::string_view docID) const {
  const std::string key = Key(docType, docID);
  std::lock_guard lock(mu_);
  if (auto it = seen_.find(key); it != seen_.end()) return it->second;
  // Held in memory (its file could not be written): known too, so that it is not fetched again
  // while it waits to be written.
  for (const auto& e : memRetry_) {
    if (e.Key() == key) return e.bodySHA256;
  }
  return {};
}

bool Store::IsUndelivered(std::string_view docType, std::string_view docID) const {
  if (!validPair(docType, docID)) return false;
  const std::string key = Key(docType, docID);
  {
    std::lock_guard lock(mu_);
    for (const auto& e : memRetry_) {
      if (e.Key() == key) return true;
    }
  }
  struct stat st {};
  return ::stat(entryPath(docType, docID).c_str(), &st) == 0;
}

bool Store::IsDelivered(std::string_view docType, std::string_view docID) const {
  std::lock_guard lock(mu_);
  return delivered_.count(Key(docType, docID)) != 0;
}

std::string EntryRef::Key() const { return docqueue::Key(docType, docID); }

Result<void> Store::visitUndelivered(const std::function<void(CacheEntry&&)>& fn) const {
  std::vector<DirEntry> top;
  if (int e = detail::listDir(dir_, top); e != 0) {
    return Error::Wrap("docqueue: list readdir", SysError("open", dir_, e));
  }
  std::vector<DirEntry> files;
  std::string content;
  for (const auto& t : top) {
    if (t.kind != DirEntry::Kind::Dir || !ValidateSegment(t.name)) continue;
    const std::string sub = typeDir(t.name);
    if (detail::listDir(sub, files) != 0) continue;
    for (const auto& f : files) {
      if (f.kind != DirEntry::Kind::File || !endsWith(f.name, kJSON)) continue;
      // Files that vanish meanwhile (delivered) or do not read as an entry are left out.
      const std::string path = sub + "/" + f.name;
      if (detail::readFile(path, content) != 0) continue;
      auto entry = UnmarshalEntry(content);
      if (entry.has_error()) continue;
      // One put there by hand under another name would be pushed (and acknowledged) as what
      // its name says; it is set aside instead.
      if (std::string why = misfiled(t.name, f.name, *entry); !why.empty()) {
        setAside(path, why);
        continue;
      }
      fn(std::move(*entry));
    }
  }
  std::deque<CacheEntry> held;
  {
    std::lock_guard lock(mu_);
    held = memRetry_;
  }
  for (auto& e : held) fn(std::move(e));
  return {};
}

Result<std::vector<CacheEntry>> Store::ListUndelivered() const {
  std::vector<CacheEntry> out;
  if (auto ok = visitUndelivered([&](CacheEntry&& e) { out.push_back(std::move(e)); }); !ok) return ok.error();
  std::stable_sort(out.begin(), out.end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return a.fetchedAt < b.fetchedAt; });
  return out;
}

Result<std::vector<EntryRef>> Store::ListUndeliveredRefs() const {
  std::vector<EntryRef> out;
  auto ok = visitUndelivered([&](CacheEntry&& e) {
    out.push_back(EntryRef{std::move(e.docType), std::move(e.docID), std::move(e.fetchedAt), e.bodyB64.size()});
  });
  if (!ok) return ok.error();
  std::stable_sort(out.begin(), out.end(),
                   [](const EntryRef& a, const EntryRef& b) { return a.fetchedAt < b.fetchedAt; });
  return out;
}

Result<std::optional<CacheEntry>> Store::GetUndelivered(std::string_view docType, std::string_view docID) const {
  {
    std::lock_guard lock(mu_);
    const std::string key = Key(docType, docID);
    for (const auto& e : memRetry_) {
      if (e.Key() == key) return std::optional<CacheEntry>(e);
    }
  }
  return Get(docType, docID);
}

void Store::PruneDelivered(const std::set<std::string>& keep) {
  std::vector<DirEntry> top;
  if (detail::listDir(dir_, top) != 0) return;
  std::vector<DirEntry> files;
  for (const auto& t : top) {
    if (t.kind != DirEntry::Kind::Dir || !ValidateSegment(t.name)) continue;
    const std::string sub = typeDir(t.name);
    if (detail::listDir(sub, files) != 0) return;
    for (const auto& f : files) {
      if (f.kind != DirEntry::Kind::File || !endsWith(f.name, kDone)) continue;
      const std::string key = Key(t.name, std::string_view(f.name).substr(0, f.name.size() - kDone.size()));
      if (keep.count(key) != 0) continue;
      const std::string path = sub + "/" + f.name;
      if (::unlink(path.c_str()) != 0 && !missing(errno)) continue;  // still on disk: still known
      std::lock_guard lock(mu_);
      seen_.erase(key);
      delivered_.erase(key);
      pendingDelete_.erase({t.name, f.name.substr(0, f.name.size() - kDone.size())});
    }
  }
}

StoreStats Store::Stats() const {
  StoreStats stats;
  std::vector<DirEntry> top;
  if (detail::listDir(dir_, top) != 0) return stats;
  std::vector<DirEntry> files;
  for (const auto& t : top) {
    if (t.kind != DirEntry::Kind::Dir || !ValidateSegment(t.name)) continue;
    const std::string sub = typeDir(t.name);
    if (detail::listDir(sub, files) != 0) continue;
    for (const auto& f : files) {
      if (f.kind != DirEntry::Kind::File || !endsWith(f.name, kJSON)) continue;
      ++stats.undelivered;
      int64_t size = 0;
      if (detail::fileSize(sub + "/" + f.name, size)) stats.bytes += size;
    }
  }
  std::lock_guard lock(mu_);
  stats.undelivered += static_cast<int64_t>(memRetry_.size());
  return stats;
}

}  // namespace vorta::docqueue
