/*
 * Holds the current catalogue with an index by product GUID and mirrors it to a sealed file. New
 * loads the file once; after that Set swaps in a whole new snapshot, rebuilds the index and writes
 * the file in one exclusive section, while Get and Lookup read under the shared lock. The index
 * keys are views into the strings of the current product list, so the two must change together.
 */
#include "catalog/store.h"

#include <mutex>

#include "catalog/codec.h"
#include "secrets/sealed_file.h"

namespace vorta::catalog {

namespace {
constexpr std::string_view kPrefix = "catalog";
}  // namespace

Result<std::shared_ptr<Store>> Store::New(std::string path) {
  std::shared_ptr<Store> s(new Store(std::move(path)));
  // Without a path the store lives in memory only, and persistLocked skips the file as well.
  if (s->path_.empty()) return s;
  auto content = secrets::ReadSealedFile(kPrefix, s->path_);
  if (content.has_error()) return content.error();
  // No content means the file is missing, which is no error.
  if (!content->has_value()) return s;
  auto snap = UnmarshalSnapshot(**content);
  if (snap.has_error()) {
    // Only a copy of what the cloud holds: start empty; the next pull writes a fresh file. The
    // damaged one stays beside it for whoever wants to look.
    (void)secrets::QuarantineFile(s->path_);
    return s;
  }
  // No lock is needed here, as nobody else has the store yet.
  s->snap_ = std::move(*snap);
  s->indexLocked();
  return s;
}

// Must run after every change of snap_, before mu_ is released: the old keys point into the
// replaced list.
void Store::indexLocked() {
  byGUID_.clear();
  byGUID_.reserve(snap_.Products->size());
  for (size_t i = 0; i < snap_.Products->size(); ++i) {
    byGUID_.insert_or_assign(std::string_view((*snap_.Products)[i].ProductGUID), i);
  }
}

Result<void> Store::Set(std::string version, std::string fetchedAt, std::vector<Product> products,
                        std::vector<DraftDish> draft) {
  Snapshot next;
  next.Version = std::move(version);
  next.FetchedAt = std::move(fetchedAt);
  next.Products = std::make_shared<const std::vector<Product>>(std::move(products));
  next.Draft = std::make_shared<const std::vector<DraftDish>>(std::move(draft));
  // The new lists are built before the lock is taken, so readers wait for the swap, the indexing
  // and the file write, but not for the building.
  std::unique_lock lock(mu_);
  snap_ = std::move(next);
  indexLocked();
  return persistLocked();
}

Result<void> Store::persistLocked() const {
  if (path_.empty()) return {};
  return secrets::WriteSealedFile(kPrefix, path_, MarshalSnapshot(snap_));
}

Snapshot Store::Get() const {
  std::shared_lock lock(mu_);
  // Copies two strings and two pointers; the lists themselves are shared, and a later Set leaves
  // them untouched for the caller.
  return snap_;
}

std::optional<Product> Store::Lookup(std::string_view productGUID) const {
  std::shared_lock lock(mu_);
  auto it = byGUID_.find(productGUID);
  if (it == byGUID_.end()) return std::nullopt;
  // The product is copied while the lock is held, so the result outlives a later Set.
  return (*snap_.Products)[it->second];
}

}  // namespace vorta::catalog
