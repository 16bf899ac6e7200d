#include "docqueue/store.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "docqueue/fsutil.h"
#include "base/quote.h"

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
constexpr std::string_view kNoDigest = "delivered";

std::string trimSpace(std::string_view text) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  return std::string(text.substr(b, e - b + 1));
}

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
  if (auto made = detail::mkdirAll(dir, kDirPerms, opts.sync); made.has_error()) {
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

void Store::report(const std::string& line) const {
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
      const std::string key = Key(type, std::string_view(f.name).substr(0, f.name.size() - kDone.size()));
      std::string content;
      std::string digest;
      if (detail::readFile(path, content) == 0) digest = trimSpace(content);
      std::lock_guard lock(mu_);
      delivered_.insert(key);
      if (!digest.empty()) seen_[key] = std::move(digest);
    } else if (endsWith(f.name, kJSON)) {
      std::string content;
      if (int e = detail::readFile(path, content); e != 0) {
        // Not proven corrupt: a file that could not be read now (too many open files, an I/O
        // error) may read fine later, so it is kept.
        report("[DOCQUEUE] unreadable cache file " + path + " (" + SysError(e).Message() +
               ") — keeping\n");
        continue;
      }
      auto entry = UnmarshalEntry(content);
      if (entry.has_error()) {
        report("[DOCQUEUE] corrupt cache file " + path + " (" + entry.error().Message() + ") — deleting\n");
        ::unlink(path.c_str());
        continue;
      }
      std::lock_guard lock(mu_);
      seen_[entry->Key()] = entry->bodySHA256;
    }
  }
}

void Store::maybeDeleteOrphan(const std::string& path) {
  SysTime modified;
  if (!detail::modTime(path, modified)) return;
  if (opts_.now() - modified > opts_.orphanAge) ::unlink(path.c_str());
}

// ---- writes --------------------------------------------------------------------------------

Result<void> Store::writeFile(const CacheEntry& entry) {
  const std::string sub = typeDir(entry.docType);
  if (auto made = detail::mkdirAll(sub, kDirPerms, opts_.sync); made.has_error()) {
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
  if (opts_.sync) detail::syncDir(sub);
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

Result<void> Store::MarkDelivered(std::string_view docType, std::string_view docID) {
  if (!validPair(docType, docID)) return {};
  const std::string sub = typeDir(docType);
  if (auto made = detail::mkdirAll(sub, kDirPerms, opts_.sync); made.has_error()) {
    return Error::Wrap("docqueue: mkdir for tombstone", made.error());
  }
  const std::string key = Key(docType, docID);
  const std::string path = entryPath(docType, docID);
  std::string digest;
  {
    std::lock_guard lock(mu_);
    if (auto it = seen_.find(key); it != seen_.end()) digest = it->second;
  }
  if (digest.empty()) {
    std::string content;
    if (detail::readFile(path, content) == 0) {
      if (auto entry = UnmarshalEntry(content); !entry.has_error()) digest = entry->bodySHA256;
    }
  }
  const std::string tombstone = digest.empty() ? std::string(kNoDigest) : digest;
  std::string donePath = sub;
  donePath.append("/").append(docID).append(kDone);
  if (auto written = detail::writeFilePlain(donePath, tombstone, kFilePerms); written.has_error()) {
    return Error::Wrap("docqueue: write tombstone", written.error());
  }
  if (::unlink(path.c_str()) != 0) {
    const int e = errno;
    if (!missing(e)) return Error::Wrap("docqueue: remove", SysError("remove", path, e));
  }
  std::lock_guard lock(mu_);
  delivered_.insert(key);
  seen_[key] = tombstone;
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
  std::lock_guard lock(mu_);
  auto it = seen_.find(Key(docType, docID));
  return it == seen_.end() ? std::string() : it->second;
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
      if (detail::readFile(sub + "/" + f.name, content) != 0) continue;
      auto entry = UnmarshalEntry(content);
      if (!entry.has_error()) fn(std::move(*entry));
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
