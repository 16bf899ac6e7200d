/*
 * Compares proposals as exact JSON text, so field order and omitted fields count, and checks how a
 * deduction's key and list are chosen.
 */
#include <gtest/gtest.h>

#include "balance/attribution.h"
#include "balance/fixture.h"
#include "base/json.h"

namespace vorta::balance {
namespace {

using testing::BalanceTest;

std::string answer(const Proposal& p) {
  JsonWriter w;
  WriteProposal(w, p);
  return w.Take();
}

TEST_F(BalanceTest, ProposalsWithWhatWouldRemain) {
  auto s = seeded({{"A", 3}, {"B", 10}});  // A is the older lot
  ASSERT_TRUE(s);
  struct Case {
    std::vector<std::string> gtins;
    int64_t qty;
    const char* want;
  };
  // Allocations go by lot age, remainders keep the order asked: of 5 units A gives 3 and B 2,
  // leaving B 8, A 0. Without GTINs the remainders field is absent, not empty.
  const Case cases[] = {
      {{"B", "A"}, 5, R"({"allocations":[{"gtin":"A","qty":3},{"gtin":"B","qty":2}],"shortfall":0,"remainders":[{"gtin":"B","qty":8},{"gtin":"A","qty":0}]})"},
      {{"B", "A"}, 20, R"({"allocations":[{"gtin":"A","qty":3},{"gtin":"B","qty":10}],"shortfall":7,"remainders":[{"gtin":"B","qty":0},{"gtin":"A","qty":0}]})"},
      {{"X", "Y"}, 4, R"({"allocations":[],"shortfall":4,"remainders":[{"gtin":"X","qty":0},{"gtin":"Y","qty":0}]})"},
      {{}, 4, R"({"allocations":[],"shortfall":4})"},
  };
  // The cases share one store, so a proposal that deducted its units would break the next case.
  for (const auto& c : cases) EXPECT_EQ(answer(ProposeFIFO(*s, c.gtins, c.qty)), c.want);
}

TEST(DeductionRules, KeyNeedsBothIdentifiersAndPositionsWin) {
  EXPECT_EQ(DeductionKey("o1", "c1"), "o1/c1");
  EXPECT_EQ(DeductionKey("o1", ""), "");
  EXPECT_EQ(DeductionKey("", "c1"), "");
  const std::vector<Allocation> positions = {{"P", 1}}, allocations = {{"A", 2}}, none;
  // Addresses are compared because the result refers to the caller's own list, which must outlive
  // it.
  EXPECT_EQ(&DeductionList(positions, allocations), &positions);
  EXPECT_EQ(&DeductionList(none, allocations), &allocations);
}

}  // namespace
}  // namespace vorta::balance
