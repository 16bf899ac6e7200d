// Linux only: a writer process is forked and killed in the middle of its writes, and Windows
// has no fork.
#include <gtest/gtest.h>

#include <filesystem>

#include "balance/fixture.h"
#include "common/kill_during_writes.h"

namespace vorta::balance {
namespace {

using testing::BalanceTest;

constexpr int64_t kStock = 1000000;

// The writer deducts one unit under key "k<i>" for i = 0, 1, 2, ... from where the file left
// off, so every file it can leave is "the first n keys applied, each taking one unit".
TEST_F(BalanceTest, KillingAWriterAtAnyMomentLeavesAWholeFile) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    s->Reconcile({{"A", kStock}, {"B", 5}}, std::nullopt);
  }
  vorta::testing::KillDuringWrites(
      25,
      [&](const std::function<void()>& ready) {
        auto s = Store::New(file_, "company-1", nullptr, {.sync = false});
        if (s.has_error()) ::_exit(5);
        for (int64_t i = kStock - (*s)->Quantities({"A"}).at("A");; ++i) {
          (*s)->ApplyDeduction("k" + std::to_string(i), {{"A", 1}});
          ready();
        }
      },
      [&](int) {
        auto s = open();
        ASSERT_TRUE(s);
        EXPECT_FALSE(std::filesystem::exists(file_ + ".bad")) << "the file was damaged";
        EXPECT_TRUE(log_.with("повреждённый файл").empty());
        const State st = s->Current();
        const int64_t applied = kStock - st.Lots.at("A").Qty;
        ASSERT_GT(applied, 0);
        ASSERT_EQ(st.Lots.at("B").Qty, 5);
        // The keys are the last ones of 0 .. applied-1, in order.
        const auto& keys = st.DedupKeys.Keys();
        ASSERT_EQ(keys.size(), static_cast<size_t>(std::min<int64_t>(applied, kDedupKeyLimit)));
        EXPECT_EQ(keys.back(), "k" + std::to_string(applied - 1));
        int64_t written = 0;
        for (const auto& r : st.Deductions.at("A")) written += r.Qty;
        EXPECT_EQ(written, applied);
      });
}

}  // namespace
}  // namespace vorta::balance
