/*
 * Exercises a pool that starts threads on demand up to a maximum, queues further tasks, lets idle
 * threads end after a linger time and finishes its queue on destruction.
 */
#include "base/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vorta {
namespace {

using namespace std::chrono_literals;

TEST(TaskPoolTest, RunsUpToMaxTasksAtOnceAndQueuesTheRest) {
  TaskPool pool(2);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool open = false;
  for (int i = 0; i < 5; ++i) {
    pool.Submit([&] {
      std::unique_lock lk(mu);
      peak = std::max(peak, ++running);
      cv.notify_all();
      // Tasks hold their thread here until the test opens the gate, so a third thread would show
      // up in peak.
      cv.wait(lk, [&] { return open; });
      --running;
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return running == 2; }));
    EXPECT_EQ(pool.Threads(), 2u);
    open = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return done == 5; }));
  }
  EXPECT_EQ(peak, 2);
}

TEST(TaskPoolTest, IdleThreadsEndAfterTheLingerAndNewWorkStartsOneAgain) {
  TaskPool pool(4, 50ms);
  std::atomic<int> ran{0};
  pool.Submit([&] { ++ran; });
  // Polls for at most 200 × 10 ms, about two seconds, against a linger of 50 ms.
  for (int i = 0; i < 200 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Threads(), 0u);
  pool.Submit([&] { ++ran; });
  for (int i = 0; i < 200 && ran < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran, 2);
}

TEST(TaskPoolTest, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    TaskPool pool(1);
    for (int i = 0; i < 10; ++i) pool.Submit([&] { ++ran; });
  }
  // Checked after the pool's scope, since its destructor is what waits for the ten tasks.
  EXPECT_EQ(ran, 10);
}

}  // namespace
}  // namespace vorta
