/*
 * Checks how a cloud snapshot is merged with sales written off locally. For a lot seen before, the
 * drop since the last cloud figure retires local records from the oldest on, and the records left
 * are subtracted from the new figure. A lot without an earlier cloud figure follows separate rules
 * based on the age of its records. The last test goes through the stock sync function, which
 * decides by the snapshot's age whether to reconcile at all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "balance/fixture.h"
#include "balance/stock_sync.h"

namespace vorta::balance {
namespace {

using namespace std::chrono_literals;
using testing::BalanceTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST_F(BalanceTest, SalesTheCloudHasAbsorbedAreRetiredOldestFirst) {
  auto s = seeded({{"A", 10}});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->ApplyDeduction("k1", {{"A", 2}}));
  now_ += 1min;
  ASSERT_TRUE(s->ApplyDeduction("k2", {{"A", 1}}));
  EXPECT_EQ(qty(*s, "A"), 7);

  // The cloud now counts the older sale of 2: that record goes, the newer one still counts.
  now_ += 1min;
  // The figure fell from 10 to 8, which covers the record of 2 exactly. The record of 1 is left,
  // so the quantity is 8 - 1 = 7, the same as before.
  s->Reconcile({{"A", 8}}, now_);
  EXPECT_EQ(qty(*s, "A"), 7);
  EXPECT_EQ(records(*s, "A"), (std::vector<DeductionRec>{{1, now_ - 1min}}));
  // And then the newer one.
  s->Reconcile({{"A", 7}}, now_);
  EXPECT_EQ(qty(*s, "A"), 7);
  EXPECT_THAT(records(*s, "A"), IsEmpty());
  // Quantity and cloud figure meet again once no record is left, and the lot keeps its first
  // sequence number.
  EXPECT_EQ(s->Current().Lots.at("A"), (Lot{.Qty = 7, .Seq = 1, .Cloud = 7, .CloudSeen = true}));
}

TEST_F(BalanceTest, ReconciliationTable) {
  struct Case {
    const char* name;
    int64_t before;                    // first snapshot
    std::vector<int64_t> writeOffs;    // applied a minute apart after it
    std::chrono::minutes sinceLast;    // from the last write-off to the next snapshot
    int64_t after;                     // next snapshot
    int64_t wantQty;
    std::vector<int64_t> wantRecords;  // quantities of the records kept
  };
  // In the partial case the cloud drops by 2, the record of 3 shrinks to 1 and the quantity is 8 -
  // 1 = 7. A delivery raises the figure, so nothing is absorbed and 30 - 2 = 28. The age limit
  // excludes its own boundary: a record of exactly 48 hours is gone, one a minute younger counts.
  const Case cases[] = {
      {"delivery: nothing absorbed", 10, {2}, 1min, 30, 28, {2}},
      {"partial absorption reduces a record", 10, {3}, 1min, 8, 7, {1}},
      {"more absorbed than recorded", 10, {2}, 1min, 5, 5, {}},
      {"unchanged snapshot keeps the records", 10, {2, 2}, 1min, 10, 6, {2, 2}},
      {"records older than 48 hours are dropped", 10, {2}, 48h, 10, 10, {}},
      {"a record just inside 48 hours counts", 10, {2}, 47h + 59min, 10, 8, {2}},
      {"sales beyond the snapshot do not go below zero", 3, {3}, 1min, 20, 17, {3}},
      {"negative cloud figure", 10, {4}, 1min, -5, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so a file left by the previous case would bring its lots and
    // records into this one.
    std::filesystem::remove(file_);
    auto s = seeded({{"A", c.before}});
    ASSERT_TRUE(s);
    for (size_t i = 0; i < c.writeOffs.size(); ++i) {
      // The empty key keeps equal write-offs from being taken for repeats.
      ASSERT_TRUE(s->ApplyDeduction("", {{"A", c.writeOffs[i]}}));
      // There is no step after the last write-off, so sinceLast is exactly that record's age at
      // the snapshot. The 48 hour cases depend on this.
      if (i + 1 < c.writeOffs.size()) now_ += 1min;
    }
    now_ += c.sinceLast;
    s->Reconcile({{"A", c.after}}, now_);
    EXPECT_EQ(qty(*s, "A"), c.wantQty);
    std::vector<int64_t> kept;
    for (const auto& r : records(*s, "A")) kept.push_back(r.Qty);
    EXPECT_EQ(kept, c.wantRecords);
  }
}

TEST_F(BalanceTest, AGTINMissingFromASnapshotIsSoldOutAndKeepsItsAge) {
  auto s = seeded({{"A", 5}, {"B", 5}});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->ApplyDeduction("", {{"A", 1}}));
  // Leaving A out counts as a cloud figure of 0. The drop from 5 absorbs the sale of 1, and the
  // lot stays in the store with its number rather than being erased.
  s->Reconcile({{"B", 5}}, std::nullopt);
  EXPECT_EQ(s->Current().Lots.at("A"), (Lot{.Qty = 0, .Seq = 1, .Cloud = 0, .CloudSeen = true}));
  EXPECT_THAT(records(*s, "A"), IsEmpty());
  // New GTIN C arrives after A's return; A is still the oldest.
  s->Reconcile({{"C", 5}, {"A", 4}, {"B", 5}}, std::nullopt);
  EXPECT_EQ(s->Current().Lots.at("A").Seq, 1);
  // C is listed first but gets 3, since A and B already hold 1 and 2. Taking 6 units therefore
  // drains A's 4 before touching B.
  EXPECT_EQ(s->Current().Lots.at("C").Seq, 3);
  EXPECT_EQ(s->AttributeFIFO({"C", "B", "A"}, 6).Allocations, (std::vector<Allocation>{{"A", 4}, {"B", 2}}));
}

// A lot that no reconciliation has touched yet (written by an earlier version of the file):
// its first sighting decides how much of the snapshot the local write-offs have already spent.
TEST_F(BalanceTest, FirstSightingTable) {
  const SysTime snapshotAt = now_ - 10min;
  struct Case {
    const char* name;
    int64_t localQty;
    std::vector<std::chrono::minutes> recordAges;  // each record of 1 unit, this old
    std::optional<SysTime> refreshedAt;
    int64_t cloud;
    int64_t wantQty;
    size_t wantRecords;
  };
  // With a snapshot 10 minutes old the cutoff lies 12 minutes back: the records of 5 and 11
  // minutes stay, the one of 13 goes, and 10 - 2 = 8. Without a time every record is kept; a
  // recent one makes the result the smaller of the two figures, so 9 against 12 gives 9 and 9
  // against 4 gives 4.
  const Case cases[] = {
      {"with a snapshot time: records after it less 120 s still count", 9, {5min, 11min, 13min}, snapshotAt, 10, 8, 2},
      {"with a snapshot time: none newer", 9, {20min}, snapshotAt, 10, 10, 0},
      {"without a time, no recent record: the cloud's figure", 9, {40min}, std::nullopt, 12, 12, 1},
      {"without a time, a recent record: the local figure stays", 9, {5min}, std::nullopt, 12, 9, 1},
      {"without a time, a recent record, the cloud is lower: the cloud's", 9, {5min}, std::nullopt, 4, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string deductions;
    for (auto age : c.recordAges) {
      if (!deductions.empty()) deductions += ",";
      deductions += R"({"qty":1,"at":")" + FormatRFC3339Nano(now_ - age) + R"("})";
    }
    // The lot is written without cloud_seen, which is what makes the next reconciliation its first
    // sighting. Overwriting the file also gives each case a fresh start.
    writeRaw(file_, R"({"schema":2,"seq":1,"seeded":false,"lots":{"A":{"qty":)" + std::to_string(c.localQty) +
                        R"(,"seq":1}},"deductions":{"A":[)" + deductions + "]}}");
    auto s = open();
    ASSERT_TRUE(s);
    s->Reconcile({{"A", c.cloud}}, c.refreshedAt);
    EXPECT_EQ(qty(*s, "A"), c.wantQty);
    EXPECT_EQ(records(*s, "A").size(), c.wantRecords);
    EXPECT_TRUE(s->Current().Lots.at("A").CloudSeen);
  }
}

TEST_F(BalanceTest, HugeFiguresSaturateInsteadOfWrapping) {
  auto s = seeded({{"A", INT64_MAX}});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->ApplyDeduction("", {{"A", INT64_MAX}}));
  // The distance from INT64_MAX to INT64_MIN does not fit in 64 bits, so a plain subtraction would
  // overflow here.
  s->Reconcile({{"A", INT64_MIN}}, std::nullopt);  // the cloud's drop absorbs every record
  EXPECT_EQ(qty(*s, "A"), 0);
  s->Reconcile({{"A", INT64_MAX}}, std::nullopt);
  EXPECT_EQ(qty(*s, "A"), INT64_MAX);
  ASSERT_TRUE(s->ApplyDeduction("", {{"A", INT64_MAX}}));
  ASSERT_TRUE(s->ApplyDeduction("", {{"A", 1}}));
  // The figure has not changed since the last snapshot, so nothing is absorbed and the sales still
  // cancel the whole stock.
  s->Reconcile({{"A", INT64_MAX}}, std::nullopt);
  EXPECT_EQ(qty(*s, "A"), 0);
}

TEST_F(BalanceTest, StockSnapshotOlderThanSixHoursIsNotReconciled) {
  struct Case {
    const char* name;
    std::string refreshedAt;
    bool reconciled;
  };
  // Only an age above six hours is refused; exactly six hours passes. 12:59 at +03:00 is 09:59
  // UTC, one minute before the test clock's 10:00. A time that is empty or cannot be parsed does
  // not block the reconciliation.
  const Case cases[] = {
      {"six hours and a second old", FormatRFC3339(now_ - 6h - 1s), false},
      {"exactly six hours old", FormatRFC3339(now_ - 6h), true},
      {"fresh, with an offset", "2026-12-15T12:59:00+03:00", true},
      {"empty", "", true},
      {"unreadable", "yesterday", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_);
    log_.clear();
    auto s = open();
    ASSERT_TRUE(s);
    std::vector<bool> stale;
    ApplyStockSnapshot(*s, c.refreshedAt, {{"A", 5}}, [&](bool v) { stale.push_back(v); }, log_.logger().get(), now_);
    EXPECT_EQ(qty(*s, "A"), c.reconciled ? 5 : 0);
    // Comparing the whole vector also checks that the callback runs exactly once per call, with
    // false after a reconciliation as well, so an earlier stale mark can be taken back.
    EXPECT_EQ(stale, std::vector<bool>{!c.reconciled});
    EXPECT_EQ(log_.with("balance: снимок остатков устарел — сверка пропущена").size(), c.reconciled ? 0u : 1u);
  }
}

}  // namespace
}  // namespace vorta::balance
