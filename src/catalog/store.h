#pragma once
// The catalogue store: the latest catalogue pulled from the cloud, in memory and in
// "chz_catalog.json" (wrapped for this computer), so that the cash desks have it after a restart
// with the cloud out of reach. Readers share the lock; Set replaces the whole catalogue and
// writes the file under the exclusive lock, so a reader never sees a half-built index.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/shared_mutex.h"
#include "catalog/snapshot.h"

namespace vorta::catalog {

// The file's name in the configuration file's directory.
inline constexpr std::string_view kFileName = "chz_catalog.json";

class Store final : public CatalogStore {
 public:
  // Loads the file at path (empty path: memory only). A missing file gives an empty catalogue;
  // a file that does not parse (damaged, or wrapped on another computer) is moved aside with
  // ".bad" appended and the store starts empty. Any other read error fails with
  // "catalog: read <path>: <cause>".
  static Result<std::shared_ptr<Store>> New(std::string path);

  // Replaces the whole catalogue and writes the file. The new catalogue is in effect even when
  // the write fails ("catalog: write tmp: ...", "catalog: rename: ...").
  Result<void> Set(std::string version, std::string fetchedAt, std::vector<Product> products,
                   std::vector<DraftDish> draft);

  Snapshot Get() const override;
  std::optional<Product> Lookup(std::string_view productGUID) const override;

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  void indexLocked();
  Result<void> persistLocked() const;

  const std::string path_;
  mutable SharedMutex mu_;
  Snapshot snap_;
  // Product GUID to its index in snap_.Products; the later of two equal GUIDs wins.
  std::unordered_map<std::string_view, size_t> byGUID_;
};

}  // namespace vorta::catalog
