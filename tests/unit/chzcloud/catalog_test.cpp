/*
 * Resolves small cloud catalogues at a fixed time and compares the mode and block flag each
 * product ends up with. A product's own override comes first, then its group's policy, and a
 * passed serialization deadline can still turn the result. Two helpers build a catalogue of one
 * product and one optional policy, so a table row needs only the inputs that matter. The later
 * tests start from JSON and cover the decoder too: order, absent keys, repeated policies and
 * refused types.
 */
#include <gtest/gtest.h>

#include "chzcloud/catalog.h"

namespace vorta::chzcloud {
namespace {

// Ten in the morning, not midnight, matters to the deadline rows: a bare date of the same day has
// already passed, and 13:00:01+03:00 is one second ahead.
const SysTime kNow = SysTime(std::chrono::seconds(1767348000));  // 2026-01-02T10:00:00Z

// One product of group "g" under the given policy, resolved at kNow.
Product resolveOne(std::optional<GroupPolicy> policy, std::optional<std::string> modeOverride = std::nullopt,
                   std::optional<bool> blockOverride = std::nullopt) {
  CloudCatalog c;
  c.products.push_back({.productGuid = "p", .gtins = {"1"}, .productGroup = "g", .modeOverride = modeOverride,
                        .blockOverride = blockOverride, .productKind = "bottle", .containerVolumeMl = 500});
  // Without a policy the catalogue has none for group "g" at all, which differs from a policy
  // whose mode is empty.
  if (policy) c.groupPolicy.push_back(*policy);
  return resolveCatalog(c, kNow).products.at(0);
}

GroupPolicy policy(std::string mode, bool block = false, std::string deadline = "") {
  return {.productGroup = "g", .mode = std::move(mode), .block = block, .serializationDeadline = std::move(deadline)};
}

// The mode is picked first: a non-empty override, else the group's, else SKIP. Only then does the
// deadline act, and only on SKIP. So a SCAN group with a SKIP override and a deadline of
// 2025-01-01 gives SKIP, then SCAN. A deadline that cannot be read, such as 2025-02-30, counts as
// none.
TEST(Catalog, ModeFollowsPolicyOverrideAndDeadline) {
  struct Case {
    const char* name;
    std::optional<GroupPolicy> policy;
    std::optional<std::string> modeOverride;
    std::string mode;
  } cases[] = {
      {"no policy", std::nullopt, std::nullopt, "SKIP"},
      {"policy mode", policy("SCAN"), std::nullopt, "SCAN"},
      {"empty policy mode", policy(""), std::nullopt, "SKIP"},
      {"override wins", policy("SKIP"), "SCAN", "SCAN"},
      {"empty override keeps the group's", policy("WARN"), "", "WARN"},
      {"past date deadline", policy("SKIP", false, "2025-01-01"), std::nullopt, "SCAN"},
      {"deadline today at midnight", policy("SKIP", false, "2026-01-02"), std::nullopt, "SCAN"},
      {"deadline tomorrow", policy("SKIP", false, "2026-01-03"), std::nullopt, "SKIP"},
      {"past RFC 3339 deadline", policy("SKIP", false, "2026-01-02T09:59:59+00:00"), std::nullopt, "SCAN"},
      {"future RFC 3339 deadline", policy("SKIP", false, "2026-01-02T13:00:01+03:00"), std::nullopt, "SKIP"},
      {"unreadable deadline", policy("SKIP", false, "soon"), std::nullopt, "SKIP"},
      {"impossible date", policy("SKIP", false, "2025-02-30"), std::nullopt, "SKIP"},
      {"far future date", policy("SKIP", false, "4050-01-01"), std::nullopt, "SKIP"},
      {"far future time", policy("SKIP", false, "4050-01-01T00:00:00Z"), std::nullopt, "SKIP"},
      {"deadline applies to an overridden SKIP", policy("SCAN", false, "2025-01-01"), "SKIP", "SCAN"},
      {"deadline only turns SKIP", policy("WARN", false, "2025-01-01"), std::nullopt, "WARN"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveOne(c.policy, c.modeOverride).mode, c.mode) << c.name;
}

TEST(Catalog, BlockOverrideBeatsTheGroup) {
  EXPECT_TRUE(resolveOne(policy("SCAN", true)).block);
  // An override of false is a decision and must stay distinct from an absent one, which would let
  // the group's true through.
  EXPECT_FALSE(resolveOne(policy("SCAN", true), std::nullopt, false).block);
  EXPECT_TRUE(resolveOne(std::nullopt, std::nullopt, true).block);
  EXPECT_FALSE(resolveOne(std::nullopt).block);
}

// The second beer policy replaces the first as a whole: the mode becomes WARN and the first one's
// block is lost as well.
TEST(Catalog, DecodedAnswerResolvesInOrderWithTheLaterPolicyWinning) {
  auto cloud = DecodeCloudCatalog(R"({
    "version": "v7",
    "products": [
      {"productGuid": "b", "gtins": ["2", "3"], "productGroup": "beer", "modeOverride": null,
       "blockOverride": null, "productKind": "draft", "containerVolumeMl": 0},
      {"productGuid": "a", "gtins": ["1"], "productGroup": "milk", "modeOverride": "SCAN"}
    ],
    "groupPolicy": [
      {"productGroup": "beer", "mode": "SKIP", "block": true},
      {"productGroup": "beer", "mode": "WARN", "block": false}
    ],
    "draft": [{"dishGuid": "d", "portionMl": 500, "tapId": "t1", "kegCis": "k", "kegGtin": "2",
               "kegVolumeL": 30, "pouredL": 2.5, "permissiveReqId": "r"}]
  })");
  ASSERT_FALSE(cloud.has_error()) << cloud.error().Message();
  CatalogSnapshot snap = resolveCatalog(*cloud, kNow);
  EXPECT_EQ(snap.version, "v7");
  // The time comes from the argument of resolveCatalog; the answer holds none.
  EXPECT_EQ(snap.fetchedAt, "2026-01-02T10:00:00Z");
  ASSERT_EQ(snap.products.size(), 2u);
  EXPECT_EQ(snap.products[0], (Product{"b", {"2", "3"}, "beer", "WARN", false, "draft", 0}));
  // Has no policy for its group and leaves out several keys: the mode comes from the override, the
  // rest falls back to false, an empty kind and 0.
  EXPECT_EQ(snap.products[1], (Product{"a", {"1"}, "milk", "SCAN", false, "", 0}));
  ASSERT_EQ(snap.draft.size(), 1u);
  // The two empty strings are fields that the JSON does not name.
  EXPECT_EQ(snap.draft[0], (DraftDish{"d", 500, "t1", "", "k", "2", 30, 2.5, "r", ""}));
}

TEST(Catalog, WrongTypesAreRefused) {
  EXPECT_TRUE(DecodeCloudCatalog(R"({"products":[{"gtins":"1"}]})").has_error());
  EXPECT_TRUE(DecodeCloudCatalog(R"({"products":[{"blockOverride":"no"}]})").has_error());
  EXPECT_TRUE(DecodeCloudCatalog(R"({"draft":[1]})").has_error());
  EXPECT_TRUE(DecodeCloudCatalog("[]").has_error());
  // A null list is accepted like an absent one, while a wrong type is an error even deep inside an
  // item.
  EXPECT_FALSE(DecodeCloudCatalog(R"({"products":null})").has_error());
}

}  // namespace
}  // namespace vorta::chzcloud
