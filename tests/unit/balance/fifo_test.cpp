/*
 * Drives a store's lot picking and write-offs and compares the results with exact numbers. Stock
 * arrives through one reconciliation that numbers the lots in row order; attribution then reads
 * those lots without changing them, while a deduction lowers them, leaves records and remembers
 * its key. The tests check quantities, records, remembered keys and log lines after each step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "balance/fixture.h"

namespace vorta::balance {
namespace {

using testing::BalanceTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(BalanceTest, AttributionTakesTheOldestLotsFirst) {
  // A is older (sequence 1) than B (sequence 2); C has no stock.
  auto s = seeded({{"A", 3}, {"B", 10}, {"C", 0}});
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::vector<std::string> gtins;
    int64_t qty;
    std::vector<Allocation> want;
    int64_t shortfall;
  };
  // Each want list is in the order the lots are drained, and the shortfall is what remains of qty:
  // for 20 units, A gives 3 and B gives 10, so 7 are left over. A quantity of zero or less asks
  // for nothing and has no shortfall.
  const Case cases[] = {
      {"covered, product order is not FIFO order", {"B", "A"}, 5, {{"A", 3}, {"B", 2}}, 0},
      {"exactly the oldest lot", {"B", "A"}, 3, {{"A", 3}}, 0},
      {"more than all lots", {"B", "A"}, 20, {{"A", 3}, {"B", 10}}, 7},
      {"no lots for the product's GTINs", {"X", "Y"}, 4, {}, 4},
      {"empty lot is skipped", {"C", "B"}, 2, {{"B", 2}}, 0},
      {"a GTIN listed twice has one lot", {"A", "A"}, 5, {{"A", 3}}, 2},
      {"zero quantity", {"A"}, 0, {}, 0},
      {"negative quantity", {"A"}, -5, {}, 0},
      {"no GTINs", {}, 5, {}, 5},
      {"huge quantity", {"A", "B"}, INT64_MAX, {{"A", 3}, {"B", 10}}, INT64_MAX - 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = s->AttributeFIFO(c.gtins, c.qty);
    EXPECT_EQ(got.Allocations, c.want);
    EXPECT_EQ(got.Shortfall, c.shortfall);
  }
  // Nothing changed.
  EXPECT_EQ(s->Quantities({"A", "B", "C", "X"}), (std::map<std::string, int64_t>{{"A", 3}, {"B", 10}, {"C", 0}, {"X", 0}}));
}

TEST_F(BalanceTest, EqualSequenceNumbersGoByGTIN) {
  writeRaw(file_, R"({"schema":2,"seq":1,"seeded":true,"lots":{"b":{"qty":2,"seq":1},"a":{"qty":2,"seq":1},"c":{"qty":2,"seq":0}}})");
  auto s = open();
  ASSERT_TRUE(s);
  // c goes first with sequence 0; a and b share sequence 1, so the smaller GTIN wins. 5 units are
  // therefore 2 from c, 2 from a and 1 from b.
  EXPECT_EQ(s->AttributeFIFO({"b", "a", "c"}, 5).Allocations, (std::vector<Allocation>{{"c", 2}, {"a", 2}, {"b", 1}}));
}

TEST_F(BalanceTest, DeductionIsAppliedOncePerKey) {
  auto s = seeded({{"A", 10}});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->ApplyDeduction("order-1/cheque-1", {{"A", 2}}));
  EXPECT_FALSE(s->ApplyDeduction("order-1/cheque-1", {{"A", 2}}));
  EXPECT_EQ(qty(*s, "A"), 8);
  EXPECT_THAT(log_.with("balance: повторное уведомление о списании проигнорировано"),
              ElementsAre(::testing::HasSubstr("key=order-1/cheque-1")));
  // Without a key nothing is deduplicated.
  EXPECT_TRUE(s->ApplyDeduction("", {{"A", 1}}));
  EXPECT_TRUE(s->ApplyDeduction("", {{"A", 1}}));
  EXPECT_EQ(qty(*s, "A"), 6);
  // The key survives a restart.
  auto again = open();
  EXPECT_FALSE(again->ApplyDeduction("order-1/cheque-1", {{"A", 2}}));
  EXPECT_EQ(qty(*again, "A"), 6);
}

TEST_F(BalanceTest, DeductionSkipsEmptyRowsAndStopsAtZero) {
  auto s = seeded({{"A", 3}, {"B", 5}});
  ASSERT_TRUE(s);
  // Rows are handled in order, and those with an empty GTIN or a quantity of zero or less are
  // passed over silently. A asks for 5 and has 3, so its record says 3, the amount really taken; Z
  // has no lot and leaves only a log line.
  EXPECT_TRUE(s->ApplyDeduction("k", {{"", 4}, {"A", 0}, {"B", -2}, {"A", 5}, {"Z", 1}, {"B", INT64_MAX}}));
  EXPECT_EQ(qty(*s, "A"), 0);
  EXPECT_EQ(qty(*s, "B"), 0);
  EXPECT_EQ(records(*s, "A"), (std::vector<DeductionRec>{{3, now_}}));
  EXPECT_EQ(records(*s, "B"), (std::vector<DeductionRec>{{5, now_}}));
  EXPECT_THAT(records(*s, "Z"), IsEmpty());
  EXPECT_THAT(log_.with("balance: исчерпан остаток GTIN при списании"),
              ElementsAre(::testing::HasSubstr("gtin=A requested=5 available=3"),
                          ::testing::HasSubstr("gtin=Z requested=1 available=0"),
                          ::testing::HasSubstr("gtin=B requested=9223372036854775807 available=5")));
}

TEST_F(BalanceTest, OnlyTheLast512KeysAreRemembered) {
  auto s = seeded({{"A", 10000}});
  ASSERT_TRUE(s);
  // 513 keys, k0 to k512, are one more than the limit, so k0 drops out and k1 becomes the oldest.
  for (int i = 0; i < 513; ++i) ASSERT_TRUE(s->ApplyDeduction("k" + std::to_string(i), {{"A", 1}}));
  EXPECT_EQ(s->Current().DedupKeys.Keys().size(), 512u);
  EXPECT_EQ(s->Current().DedupKeys.Keys().front(), "k1");
  EXPECT_TRUE(s->ApplyDeduction("k0", {{"A", 1}})) << "the oldest key has been forgotten";
  // Taking k0 again pushed out k1, so k2 is now the oldest key still known. The refusal leaves the
  // total at 513 + 1 = 514 units.
  EXPECT_FALSE(s->ApplyDeduction("k2", {{"A", 1}}));
  EXPECT_EQ(qty(*s, "A"), 10000 - 514);
}

}  // namespace
}  // namespace vorta::balance
