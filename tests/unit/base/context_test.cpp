#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/wake.h"

namespace vorta {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  std::atomic<int> calls{0};
  auto reg = child->OnCancel([&] { ++calls; });
  EXPECT_FALSE(child->Done());
  cancelParent();
  EXPECT_TRUE(parent->Done());
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(Is(child->Err(), ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  cancelParent();  // idempotent
  cancelChild();
  EXPECT_EQ(calls.load(), 1);
}

TEST(ContextTest, CancellingAChildLeavesTheParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_TRUE(parent->Err().Message().empty());
}

TEST(ContextTest, DeadlineEndsTheContextWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child->Err(), ErrDeadlineExceeded));
  ASSERT_TRUE(child->Deadline().has_value());
}

TEST(ContextTest, PassedDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, ChildKeepsTheEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 50ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  EXPECT_TRUE(child->WaitFor(5s));
}

TEST(ContextTest, CallbackOnAnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  bool ran = false;
  auto reg = ctx->OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, DroppedRegistrationDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  { auto reg = ctx->OnCancel([&] { ran = true; }); }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(ctx->WaitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  EXPECT_FALSE(SleepFor(ctx, 1h));
}

// A wait longer than the clock can express is a wait without end, not an overflow.
TEST(ContextTest, VeryLongWaitsAreWaitsWithoutEnd) {
  EXPECT_EQ(TimeAfter(Clock::duration::max()), Clock::time_point::max());
  const auto before = Clock::now();
  const auto past = TimeAfter(-5s);
  EXPECT_GE(past, before) << "a negative wait is no wait";
  EXPECT_LE(past, Clock::now());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  }).detach();
  EXPECT_TRUE(ctx->WaitFor(std::chrono::nanoseconds::max()));
  auto [late, stop] = WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(late->Done());
  stop();
}

TEST(WakeSignalTest, HoldsAtMostOneWakeUpAndNeverBlocks) {
  WakeSignal w;
  auto bg = Context::Background();
  w.Notify();
  w.Notify();
  w.Notify();
  EXPECT_TRUE(w.Wait(bg, 1s));
  EXPECT_FALSE(w.Wait(bg, 5ms));
}

TEST(WakeSignalTest, CancelEndsTheWait) {
  WakeSignal w;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_FALSE(w.Wait(ctx, 10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

}  // namespace
}  // namespace vorta
