/*
 * Tests the worker pool's limits: how many jobs run at once, how many wait, how long they may wait
 * and when idle threads end. A gate holds jobs inside the workers so that the queue fills in a
 * known way, and atomic counters record whether a job's first callback (serve) or second (refuse)
 * ran.
 */
#include "transport/rpc_workers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorta::transport {
namespace {

using namespace std::chrono_literals;

// Polls every millisecond until the condition holds. At the deadline it checks once more, so a
// change during the last sleep still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto until = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > until) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Jobs that wait until the test opens the gate.
class JobGate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    // Stays open for good, so a job that reaches the gate later passes at once.
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lk(mu_);
    // The limit of 5 seconds keeps a failed test from blocking its workers forever.
    cv_.wait_for(lk, 5s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// With 3 workers and 2 queue places, 5 of the 8 jobs are accepted. The other three learn it from
// Submit's false result; their refuse callback does not run, so refused stays 0.
TEST(RPCWorkers, AtMostWorkersRunAndQueueWaitBeyondThatEverythingIsRefused) {
  auto pool = RPCWorkers::New({.workers = 3, .queue = 2, .maxQueueWait = 1h, .idleExit = 1h});
  JobGate gate;
  std::atomic<int> served{0}, refused{0};
  std::vector<bool> accepted;
  for (int i = 0; i < 8; ++i) {
    accepted.push_back(pool->Submit({[&] {
                                       gate.Pass();
                                       ++served;
                                     },
                                     [&] { ++refused; }}));
  }
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, true, false, false, false}));
  // Workers pick up jobs on their own threads, so the busy count has to be waited for.
  ASSERT_TRUE(eventually([&] { return pool->Busy() == 3; }));
  EXPECT_EQ(pool->Threads(), 3u);
  gate.Open();
  ASSERT_TRUE(pool->WaitIdle(5s));
  EXPECT_EQ(served.load(), 5);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(pool->Threads(), 3u) << "threads are kept while they may be needed";
  // With idleExit at one hour, it is Release that makes the threads end here.
  pool->Release();
  EXPECT_TRUE(eventually([&] { return pool->Threads() == 0; }));
}

TEST(RPCWorkers, AJobThatWaitedTooLongIsRefusedInsteadOfServed) {
  auto pool = RPCWorkers::New({.workers = 1, .queue = 4, .maxQueueWait = 30ms, .idleExit = 1h});
  JobGate gate;
  std::atomic<int> served{0}, refused{0};
  // wait is captured by value because the job runs after this call has returned.
  auto job = [&](bool wait) {
    return RPCWorkers::Job{[&, wait] {
                             if (wait) gate.Pass();
                             ++served;
                           },
                           [&] { ++refused; }};
  };
  ASSERT_TRUE(pool->Submit(job(true)));
  ASSERT_TRUE(pool->Submit(job(false)));
  // The single worker is held at the gate, so the second job waits about 60 ms against a limit of
  // 30 ms. It was accepted, so it is turned away through its refuse callback when its turn comes.
  std::this_thread::sleep_for(60ms);
  gate.Open();
  ASSERT_TRUE(pool->WaitIdle(5s));
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  ASSERT_TRUE(pool->Submit(job(false)));  // not waiting: served at once
  ASSERT_TRUE(pool->WaitIdle(5s));
  EXPECT_EQ(served.load(), 2);
  pool->Release();
}

TEST(RPCWorkers, IdleWorkersEndAndComeBackWhenWorkArrives) {
  auto pool = RPCWorkers::New({.workers = 4, .queue = 4, .maxQueueWait = 1h, .idleExit = 20ms});
  std::atomic<int> served{0};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool->Submit({[&] { ++served; }, nullptr}));
  ASSERT_TRUE(pool->WaitIdle(5s));
  // After 20 ms without work the thread count falls to zero; the next Submit must start a worker
  // again, which brings served from 4 to 5.
  EXPECT_TRUE(eventually([&] { return pool->Threads() == 0; }));
  ASSERT_TRUE(pool->Submit({[&] { ++served; }, nullptr}));
  ASSERT_TRUE(pool->WaitIdle(5s));
  EXPECT_EQ(served.load(), 5);
  pool->Release();
}

}  // namespace
}  // namespace vorta::transport
