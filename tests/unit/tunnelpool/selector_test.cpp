/*
 * Checks how a Selector picks a tunnel URL from a pool: the environment override, the weighted
 * draw, the memory of failed URLs and the fallback when none is left. The fixture's make() ties a
 * selector to the member now, so a test moves time by adding to now between MarkFailed, Pick and
 * Exhausted. Where the draw itself matters, a test passes its own random source, which receives
 * the sum of the weights and returns a number below it.
 */
#include "tunnelpool/selector.h"
#include "common/test_env.h"

#include <cstdlib>
#include <map>
#include <random>

#include <gtest/gtest.h>

namespace vorta::tunnelpool {
namespace {

using namespace std::chrono_literals;

// A selector on a hand-moved clock; EGAIS_SERVICE_URL is cleared around every test.
class SelectorTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process: an override left set would win over the pools of
  // the tests that follow.
  void SetUp() override { testutil::UnsetEnv(EnvServiceURL); }
  void TearDown() override { testutil::UnsetEnv(EnvServiceURL); }

  // A zero ttl and a null rng select the built-in defaults. The clock lambda reads now through
  // this, so later changes of now reach the selector, which must not outlive the fixture.
  Selector make(Clock::duration ttl = {}, Selector::RandIntN rng = nullptr) {
    return Selector(ttl, std::move(rng), [this] { return now; });
  }

  Clock::time_point now = Clock::time_point() + 1000h;
};

TEST_F(SelectorTest, EnvironmentURLIsTrimmedAndWinsForAnyPool) {
  testutil::SetEnv(EnvServiceURL, "  wss://support.example/custom/path \t");
  auto s = make();
  EXPECT_EQ(s.Pick({}), "wss://support.example/custom/path");
  EXPECT_EQ(s.Pick({{"wss://a.example", "", 1}}), "wss://support.example/custom/path");
  // Blanks alone count as unset. The same selector notices the change, so the variable is read at
  // Pick and not once at construction.
  testutil::SetEnv(EnvServiceURL, "   ");
  EXPECT_EQ(s.Pick({{"wss://a.example", "", 1}}), "wss://a.example");
}

TEST_F(SelectorTest, FailedURLIsAvoidedUntilItsWindowEndsThenFallback) {
  auto s = make();
  Pool pool = {{"wss://a", "", 5}, {"wss://b", "", 1}};
  // Weight 5 of 6 would bring a up almost at once in 200 draws if its failure were ignored.
  s.MarkFailed("wss://a");
  for (int i = 0; i < 200; ++i) ASSERT_EQ(s.Pick(pool), "wss://b");
  EXPECT_FALSE(s.Exhausted(pool));

  now += 59s;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(s.Pick(pool), "wss://b");

  // Both failed: every usable URL is tried again rather than none.
  s.MarkFailed("wss://b");
  EXPECT_TRUE(s.Exhausted(pool));
  std::map<std::string, int> seen;
  for (int i = 0; i < 200; ++i) seen[s.Pick(pool)]++;
  EXPECT_GT(seen["wss://a"], 0);
  EXPECT_GT(seen["wss://b"], 0);

  now += 1s;  // a's record is now exactly 60 s old: expired
  // b failed 59 s after a, so its record is 1 s old here and still shuts it out.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(s.Pick(pool), "wss://a");
}

TEST_F(SelectorTest, RecordExpiresAtExactlyTheTTL) {
  // Zero and negative lifetimes both give the default of 60 s; a positive one is used as it is.
  struct Case {
    Clock::duration ttl;
    Clock::duration effective;
  } cases[] = {{0s, 60s}, {-5s, 60s}, {10s, 10s}};
  for (const auto& c : cases) {
    auto s = make(c.ttl);
    Pool pool = {{"wss://only", "", 0}};
    s.MarkFailed("wss://only");
    // One nanosecond short of the lifetime the record still holds; an age equal to the lifetime
    // ends it.
    now += c.effective - 1ns;
    EXPECT_TRUE(s.Exhausted(pool));
    EXPECT_EQ(s.Pick(pool), "wss://only");  // the fallback of a one-URL pool
    now += 1ns;
    EXPECT_FALSE(s.Exhausted(pool));
  }
}

TEST_F(SelectorTest, MarkFailedAgainRestartsTheWindow) {
  auto s = make();
  Pool pool = {{"wss://a", "", 1}};
  s.MarkFailed("wss://a");
  now += 50s;
  s.MarkFailed("wss://a");
  // This is 100 s after the first mark but 50 s after the second. Had the first time been kept,
  // the record would have ended at 60 s.
  now += 50s;
  EXPECT_TRUE(s.Exhausted(pool));
  now += 10s;
  EXPECT_FALSE(s.Exhausted(pool));
}

TEST_F(SelectorTest, EmptyPoolsAndEmptyURLs) {
  auto s = make();
  // A pool holding nothing but empty URLs behaves like an empty one, whatever its weights.
  for (const Pool& pool : {Pool{}, Pool{{"", "primary", 3}, {"", "", 0}}}) {
    EXPECT_EQ(s.Pick(pool), "");
    EXPECT_TRUE(s.Exhausted(pool));
  }
  // The empty URL takes no part in the draw, so its weight of 100 does not count, and marking it
  // failed leaves a untouched.
  Pool pool = {{"", "", 100}, {"wss://a", "", 1}};
  s.MarkFailed("");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(s.Pick(pool), "wss://a");
  EXPECT_FALSE(s.Exhausted(pool));
}

TEST_F(SelectorTest, WeightedChoiceWalksTheCandidatesInOrder) {
  // Weights 1, 3 and 0 (counted as 1): draws 0 | 1 2 3 | 4.
  std::int64_t next = 0, sum = -1;
  // Records the bound it is asked for, here 1 + 3 + 1 = 5, and returns the scripted draw.
  auto s = make({}, [&](std::int64_t n) {
    sum = n;
    return next;
  });
  Pool pool = {{"wss://a", "", 1}, {"wss://b", "", 3}, {"wss://c", "", 0}};
  const char* want[] = {"wss://a", "wss://b", "wss://b", "wss://b", "wss://c"};
  for (next = 0; next < 5; ++next) {
    EXPECT_EQ(s.Pick(pool), want[next]) << "draw " << next;
    EXPECT_EQ(sum, 5);
  }
  // A negative weight counts as 1 too, so the sum is 1 + 2 = 3 and draw 0 falls on the first
  // entry.
  Pool negative = {{"wss://a", "", -7}, {"wss://b", "", 2}};
  next = 0;
  EXPECT_EQ(s.Pick(negative), "wss://a");
  EXPECT_EQ(sum, 3);
}

TEST_F(SelectorTest, WeightsGiveTheirShareOverManyDraws) {
  std::mt19937_64 gen(42);
  // The distribution includes both its ends, hence n - 1.
  auto s = make({}, [&](std::int64_t n) { return std::uniform_int_distribution<std::int64_t>(0, n - 1)(gen); });
  Pool pool = {{"wss://a", "x", 1}, {"wss://b", "y", 3}, {"wss://c", "z", 0}};
  std::map<std::string, int> seen;
  const int draws = 100000;
  for (int i = 0; i < draws; ++i) seen[s.Pick(pool)]++;
  // The shares are 1/5, 3/5 and 1/5. Over 100000 draws a share strays by about 0.0016, so 0.01 is
  // ample, and the fixed seed repeats the sequence.
  EXPECT_NEAR(seen["wss://a"] / double(draws), 0.2, 0.01);
  EXPECT_NEAR(seen["wss://b"] / double(draws), 0.6, 0.01);
  EXPECT_NEAR(seen["wss://c"] / double(draws), 0.2, 0.01);
}

TEST_F(SelectorTest, KindHasNoInfluence) {
  auto run = [&](const Pool& pool) {
    // Both runs start from the same seed, so equal strings mean equal choices draw by draw.
    std::mt19937_64 gen(7);
    auto s = make({}, [&](std::int64_t n) { return std::uniform_int_distribution<std::int64_t>(0, n - 1)(gen); });
    std::string picks;
    for (int i = 0; i < 100; ++i) picks += s.Pick(pool) + ",";
    return picks;
  };
  EXPECT_EQ(run({{"wss://a", "primary", 2}, {"wss://b", "reserve", 1}}),
            run({{"wss://a", "", 2}, {"wss://b", "primary", 1}}));
}

TEST_F(SelectorTest, FailureMemorySurvivesANewPool) {
  auto s = make();
  s.MarkFailed("wss://a");
  // The record belongs to the URL, not to the pool it came from, so a stays out despite weight 10
  // against 1.
  Pool fresh = {{"wss://a", "", 10}, {"wss://c", "", 1}};
  for (int i = 0; i < 50; ++i) ASSERT_EQ(s.Pick(fresh), "wss://c");
}

TEST_F(SelectorTest, ProcessWideSourceCoversTheCandidates) {
  Selector s;  // no rng, real clock
  Pool pool = {{"wss://a", "", 1}, {"wss://b", "", 1}};
  std::map<std::string, int> seen;
  for (int i = 0; i < 200; ++i) seen[s.Pick(pool)]++;
  EXPECT_GT(seen["wss://a"], 0);
  EXPECT_GT(seen["wss://b"], 0);
}

}  // namespace
}  // namespace vorta::tunnelpool
