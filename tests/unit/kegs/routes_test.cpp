/*
 * Checks the small functions behind tapping a keg and reporting its pours, mostly with tables of
 * inputs and expected results. They turn code facts into a verdict, clean up a keg code, work out
 * a time budget, build the pour key and convert litres. No store or fixture is involved, so the
 * tests share no state.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "kegs/keg_json.h"
#include "kegs/litres.h"
#include "kegs/routes.h"

namespace vorta::kegs {
namespace {

TEST(KegGate, Table) {
  struct Case {
    const char* tier;
    CodeFacts code;
    GateVerdict want;
  };
  auto accept = GateVerdict{true, false, ""};
  auto degraded = GateVerdict{true, true, ""};
  auto refuse = [](const char* r) { return GateVerdict{false, false, r}; };
  // Sold wins over blocked when both are set. A code without facts is refused online but let
  // through as degraded offline. The "degrade" and empty tiers ignore the facts: even a sold or
  // blocked code is accepted as degraded.
  const Case cases[] = {
      {"online", {.Sellable = true, .Found = true}, accept},
      {"online", {.Sold = true, .Blocked = true, .Found = true}, refuse("mark_sold")},
      {"online", {.Blocked = true, .Found = true}, refuse("mark_blocked")},
      {"online", {.Found = true}, refuse("mark_not_sellable")},
      {"online", {}, refuse("mark_not_found")},
      {"offline", {.Sellable = true, .Sold = true}, refuse("mark_sold")},
      {"offline", {.Sellable = true, .Blocked = true}, refuse("mark_blocked")},
      {"offline", {.Sellable = true}, accept},
      {"offline", {}, degraded},
      {"degrade", {}, degraded},
      {"degrade", {.Sold = true}, degraded},
      {"", {.Blocked = true}, degraded},
  };
  for (const auto& c : cases) {
    auto got = GateKegVerdict(c.tier, c.code);
    EXPECT_EQ(got.Accept, c.want.Accept) << c.tier << " " << c.want.Reason;
    EXPECT_EQ(got.Degraded, c.want.Degraded) << c.tier << " " << c.want.Reason;
    EXPECT_EQ(got.Reason, c.want.Reason) << c.tier;
  }
}

TEST(KegGate, CodeNormalisation) {
  struct Case {
    std::string in, want;
  };
  // Literals are split after \x1d because a hex escape swallows the hex digits that follow it.
  // Control characters are dropped both before and after the three-character prefix.
  const Case cases[] = {
      {"0104600000000001215abc\x1d" "93tail", "0104600000000001215abc\x1d" "93tail"},
      {"\x1d]d20104600000000001", "0104600000000001"},
      {"]C1\x1d" "0104600000000001", "0104600000000001"},
      {"\r\n ]d2x", " ]d2x"},  // a space is not a control character: no prefix after it
      {"]d", "]d"},            // too short for a prefix
      {"]d2", ""},
      {"\x1d\x1d", ""},
      {"abc\x1d", "abc\x1d"},  // trailing characters stay
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeKegCode(c.in), c.want) << c.in;
}

TEST(KegTapBudget, LeavesTheAnswerInsideItsTime) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::milliseconds wait, elapsed, want;
  };
  // In the fourth row 6 s less 5 s less 0.7 s would leave 0.3 s, so the half-second floor applies.
  const Case cases[] = {
      {1500ms, 0ms, 5300ms},     // the default: 6 s less 0.7 s
      {1500ms, 1500ms, 3800ms},  // after a full code-check wait
      {5000ms, 1000ms, 5300ms},  // a longer wait: 7 s less the second spent less 0.7 s
      {1500ms, 5000ms, 500ms},   // never below half a second
      {1500ms, 60000ms, 500ms},
  };
  for (const auto& c : cases) EXPECT_EQ(CloudBudget(c.wait, c.elapsed), c.want) << c.wait.count() << " " << c.elapsed.count();
}

TEST(PourNotification, KeyNeedsEitherIdentifier) {
  // The slash stays when one part is missing, so "A/" and "/A" remain different keys. Only two
  // empty parts give the empty key, under which repeated batches each count.
  EXPECT_EQ(PourKey("A", "1"), "A/1");
  EXPECT_EQ(PourKey("A", ""), "A/");
  EXPECT_EQ(PourKey("", "B"), "/B");
  EXPECT_EQ(PourKey("", ""), "");
}

TEST(Litres, NumbersInAndOut) {
  struct Case {
    double in;
    int64_t micro;
    std::string text;
  };
  // Input is rounded to the nearest microlitre: 0.4 becomes 0 and 0.6 becomes 1.
  const Case cases[] = {
      {0.3, 300000, "0.3"},       {50, 50000000, "50"},          {45.5, 45500000, "45.5"},
      {0.0000004, 0, "0"},        {0.0000006, 1, "1e-06"},       {-2.25, -2250000, "-2.25"},
      {1e9, Litres::kMaxMicro, "1000000000"},
  };
  for (const auto& c : cases) {
    auto l = Litres::FromNumber(c.in);
    ASSERT_TRUE(l) << c.in;
    EXPECT_EQ(l->Micro(), c.micro) << c.in;
    JsonWriter w;
    WriteLitres(w, *l);
    EXPECT_EQ(w.Text(), c.text) << c.in;
  }
  for (double bad : {1.0000001e9, -2e9, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_FALSE(Litres::FromNumber(bad)) << bad;
  }
  EXPECT_EQ(Litres::FromNumberClamped(-1e300).Micro(), -Litres::kMaxMicro);
  // NaN lies beyond neither end of the range, so clamping gives zero.
  EXPECT_EQ(Litres::FromNumberClamped(std::nan("")).Micro(), 0);
}

}  // namespace
}  // namespace vorta::kegs
