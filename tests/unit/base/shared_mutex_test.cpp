// The reader-writer lock the stores use: readers never see a writer's half-done change, also on a
// lock's very first use by several threads at once (where the Windows threads library's own
// rwlock fails).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/shared_mutex.h"

namespace vorta {
namespace {

TEST(SharedMutexTest, ReadersNeverSeeAHalfDoneWriteFromTheFirstUseOn) {
  constexpr int kRounds = 200;
  int torn = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto mu = std::make_unique<SharedMutex>();  // fresh: the first use is contended
    long a = 0, b = 0;
    std::atomic<int> seenTorn{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          if (t == 0) {
            std::unique_lock lock(*mu);
            ++a;
            std::this_thread::yield();
            ++b;
          } else {
            std::shared_lock lock(*mu);
            if (a != b) seenTorn.fetch_add(1);
          }
        }
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    torn += seenTorn.load();
    ASSERT_EQ(a, 50);
    ASSERT_EQ(b, 50);
  }
  EXPECT_EQ(torn, 0);

  SharedMutex mu;
  ASSERT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock()) << "a writer waits for readers";
  mu.unlock_shared();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared()) << "a reader waits for the writer";
  mu.unlock();
}

}  // namespace
}  // namespace vorta
