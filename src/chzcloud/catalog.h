#pragma once
// The product catalogue as the vendor cloud hands it out, and its resolution into the records
// that the catalogue store keeps and serves to the tills: for each product the mode ("SKIP",
// "SCAN", ...) and block flag that follow from its group's policy, its own overrides and the
// group's serialisation deadline.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace vorta::chzcloud {

// A resolved catalogue product; "kind" is left out of its JSON when empty and
// "containerVolumeMl" when 0.
struct Product {
  std::string productGuid;
  std::vector<std::string> gtins;
  std::string productGroup;
  std::string mode;
  bool block = false;
  std::string kind;
  int64_t containerVolumeMl = 0;

  bool operator==(const Product&) const = default;
};

// A draught dish and the keg behind it, passed from the cloud to the stores unchanged.
// "tapName", "permissiveReqId" and "permissiveReqTimestamp" are left out of its JSON when empty.
struct DraftDish {
  std::string dishGuid;
  int64_t portionMl = 0;
  std::string tapId;
  std::string tapName;
  std::string kegCis;
  std::string kegGtin;
  double kegVolumeL = 0;
  double pouredL = 0;
  std::string permissiveReqId;
  std::string permissiveReqTimestamp;

  bool operator==(const DraftDish&) const = default;
};

// The catalogue as PullCatalog gives it: version as received, fetchedAt stamped by the agent
// (UTC, RFC 3339), products resolved and in answer order, draft dishes as received.
struct CatalogSnapshot {
  std::string version;
  std::string fetchedAt;
  std::vector<Product> products;
  std::vector<DraftDish> draft;
};

// The cloud's answer before resolution.
struct CloudCatalogProduct {
  std::string productGuid;
  std::vector<std::string> gtins;
  std::string productGroup;
  std::optional<std::string> modeOverride;  // null or absent: none
  std::optional<bool> blockOverride;        // null or absent: none
  std::string productKind;
  int64_t containerVolumeMl = 0;
};

struct GroupPolicy {
  std::string productGroup;
  std::string mode;
  bool block = false;
  std::string serializationDeadline;  // RFC 3339 time or YYYY-MM-DD; empty: none
};

struct CloudCatalog {
  std::string version;
  std::vector<CloudCatalogProduct> products;
  std::vector<GroupPolicy> groupPolicy;
  std::vector<DraftDish> draft;
};

Result<CloudCatalog> DecodeCloudCatalog(std::string_view body);

// Resolves the cloud's answer at the time now.
CatalogSnapshot resolveCatalog(const CloudCatalog& cloud, SysTime now);

}  // namespace vorta::chzcloud
