// Linux only: a writer process is forked and killed in the middle of its writes, and Windows
// has no fork.
// Pour notifications from many desks at once, and a writer killed in the middle of a write.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "common/kill_during_writes.h"
#include "kegs/fixture.h"

namespace vorta::kegs {
namespace {

using testing::KegsTest;
using testing::L;

// Every desk sends its batches, some of them twice (a time-out at the till); whatever the
// interleaving, each keg ends with the sum of the distinct batches.
TEST_F(KegsTest, EightDesksPouringAtOnceCountEachBatchOnce) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto s = open();
  ASSERT_TRUE(s);
  for (int k = 0; k < 4; ++k) tap(*s, "keg" + std::to_string(k), "t" + std::to_string(k), 50);

  struct Batch {
    std::string key;
    std::vector<PourInput> rows;
  };
  std::vector<Batch> batches;
  std::map<std::string, int64_t> want;  // microlitres per keg
  std::uniform_int_distribution<int> keg(0, 3), ml(1, 500), rowsN(1, 3);
  for (int b = 0; b < 400; ++b) {
    Batch batch{"order-" + std::to_string(b) + "/c", {}};
    for (int r = 0, n = rowsN(rng); r < n; ++r) {
      const std::string k = std::to_string(keg(rng));
      const Litres l = Litres::FromMicro(ml(rng) * 1000);
      // Half the rows name the keg, half only its tap.
      if (r % 2 == 0) {
        batch.rows.push_back({"keg" + k, "", l});
      } else {
        batch.rows.push_back({"", "t" + k, l});
      }
      want["keg" + k] += l.Micro();
    }
    batches.push_back(batch);
    if (b % 3 == 0) batches.push_back(batch);  // sent again
  }
  std::shuffle(batches.begin(), batches.end(), rng);
  std::vector<std::thread> desks;
  for (int d = 0; d < 8; ++d) {
    desks.emplace_back([&, d] {
      for (size_t i = static_cast<size_t>(d); i < batches.size(); i += 8) s->ApplyPourBatch(batches[i].key, batches[i].rows);
    });
  }
  for (auto& t : desks) t.join();
  for (const auto& k : s->Snapshot()) EXPECT_EQ(k.PouredL.Micro(), want[k.CIS]) << k.CIS;
  for (const auto& k : open()->Snapshot()) EXPECT_EQ(k.PouredL.Micro(), want[k.CIS]) << k.CIS << " after a restart";
}

// The writer pours 0.5 l under key "p<i>" for i = 0, 1, ... from where the file left off: every
// file it can leave is "the first n batches poured".
TEST_F(KegsTest, KillingAWriterAtAnyMomentLeavesAWholeFile) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    for (int k = 0; k < 200; ++k) tap(*s, "keg" + std::to_string(k), "t", 1000);  // a file of some size
  }
  vorta::testing::KillDuringWrites(
      25,
      [&](const std::function<void()>& ready) {
        auto s = Store::New(file_, nullptr, {.sync = false});
        if (s.has_error()) ::_exit(5);
        int64_t done = 0;
        for (const auto& k : (*s)->Snapshot()) done += k.PouredL.Micro();
        for (int64_t i = done / 500000;; ++i) {
          (*s)->ApplyPourBatch("p" + std::to_string(i), {{"keg" + std::to_string(i % 200), "", L(0.5)}});
          ready();
        }
      },
      [&](int) {
        auto s = open();
        ASSERT_TRUE(s);
        EXPECT_FALSE(std::filesystem::exists(file_ + ".bad")) << "the file was damaged";
        const auto kegs = s->Snapshot();
        ASSERT_EQ(kegs.size(), 200u);
        int64_t poured = 0;
        for (const auto& k : kegs) poured += k.PouredL.Micro();
        ASSERT_EQ(poured % 500000, 0);
        const int64_t batches = poured / 500000;
        ASSERT_GT(batches, 0);
        // The last batch in the file is known as applied: sent again, it adds nothing.
        s->ApplyPourBatch("p" + std::to_string(batches - 1), {{"keg0", "", L(0.5)}});
        int64_t after = 0;
        for (const auto& k : s->Snapshot()) after += k.PouredL.Micro();
        EXPECT_EQ(after, poured);
      });
}

}  // namespace
}  // namespace vorta::kegs
