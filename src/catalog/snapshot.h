#pragma once
// The product catalogue as the vendor cloud gives it per shop: the products that carry marking
// codes (their GTINs, product group and how the cash desk treats them) and the draught dishes
// with the kegs behind them. CatalogStore is what the local API reads it through.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorta::catalog {

struct Product {
  std::string ProductGUID;         // the point-of-sale product; the lookup key
  std::vector<std::string> GTINs;  // in the cloud's order
  std::string ProductGroup;
  std::string Mode;                // how the cash desk treats it, e.g. "SKIP" or "SCAN"
  bool Block = false;              // sale blocked
  std::string Kind;
  int64_t ContainerVolumeMl = 0;

  bool operator==(const Product&) const = default;
};

struct DraftDish {
  std::string DishGUID;
  int64_t PortionMl = 0;
  std::string TapID;
  std::string TapName;
  std::string KegCIS;
  std::string KegGTIN;
  double KegVolumeL = 0;  // litres, as the cloud gives them
  double PouredL = 0;
  std::string PermissiveReqID;
  std::string PermissiveReqTimestamp;

  bool operator==(const DraftDish&) const = default;
};

// One catalogue. The lists are shared between copies and never changed once made.
struct Snapshot {
  std::string Version;
  std::string FetchedAt;  // RFC 3339
  std::shared_ptr<const std::vector<Product>> Products = std::make_shared<const std::vector<Product>>();
  std::shared_ptr<const std::vector<DraftDish>> Draft = std::make_shared<const std::vector<DraftDish>>();
};

// The catalogue as the local API's handlers read it.
class CatalogStore {
 public:
  virtual ~CatalogStore() = default;
  virtual Snapshot Get() const = 0;
  // The product with this GUID, none when the catalogue has no such product.
  virtual std::optional<Product> Lookup(std::string_view productGUID) const = 0;
};

}  // namespace vorta::catalog
