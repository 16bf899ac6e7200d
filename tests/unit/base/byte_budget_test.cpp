/*
 * Checks byte accounting by leases, where taking either fits under the cap or fails at once and
 * each lease returns its bytes once, and then the escaping of text for a single line.
 */
#include "base/byte_budget.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace vorta {
namespace {

TEST(ByteBudgetTest, LeasesUpToTheCapAndGiveTheirBytesBack) {
  ByteBudget b(100);
  auto a = b.TryTake(60);
  ASSERT_TRUE(a.has_value());
  // 60 + 41 would be one byte over the cap; the 40 below fills it exactly.
  EXPECT_FALSE(b.TryTake(41).has_value());
  auto c = b.TryTake(40);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(b.InUse(), 100u);
  EXPECT_FALSE(b.TryTake(1).has_value());
  EXPECT_FALSE(b.TryTake(101).has_value()) << "more than the cap never fits";
  ByteBudget::Lease moved = std::move(*a);
  EXPECT_EQ(b.InUse(), 100u) << "a moved lease is still one lease";
  moved.Release();
  // The second release must do nothing, or the 40 bytes still leased would be miscounted.
  moved.Release();
  EXPECT_EQ(b.InUse(), 40u);
  c.reset();
  EXPECT_EQ(b.InUse(), 0u);
  // A lease may outlive its budget.
  std::optional<ByteBudget::Lease> kept;
  {
    ByteBudget gone(10, 1);
    kept = gone.TryTake(10);
  }
  // The budget is already destroyed here, so giving the bytes back must not touch it.
  kept.reset();
}

TEST(OneLineTest, EscapesWhatCouldBreakALine) {
  // Backslashes pass unchanged, so the escaping cannot be reversed. The explicit length of 5 keeps
  // the NUL, which would otherwise end the string.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text = ok \\ C:\\dir", "plain text = ok \\ C:\\dir"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"ls\u2028ps\u2029nel\u0085", "ls\\u2028ps\\u2029nel\\u0085"},
      {"документ №1 \u2027", "документ №1 \u2027"},
      {"\xe2\x80", "\xe2\x80"},  // a cut sequence stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorta
