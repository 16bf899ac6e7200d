/*
 * Tests cancellation that spreads from a context to its children, ends waits and runs registered
 * callbacks, and then a wake-up signal whose wait a context can end. Much of it concerns threads:
 * dropping a registration must wait for a callback running elsewhere, but must not wait for itself
 * on the cancelling thread. The timed tests use short delays and generous upper limits, so a slow
 * machine does not fail them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/wake.h"

namespace vorta {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  std::atomic<int> calls{0};
  // Registered on the child but triggered through the parent. The handle has to stay alive, since
  // dropping it would remove the callback.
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
  // A context that has not ended has an error with an empty message.
  EXPECT_TRUE(parent->Err().Message().empty());
}

TEST(ContextTest, DeadlineEndsTheContextWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
  // The child has no deadline of its own and still reports the parent's deadline error, not a
  // plain cancellation.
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
  // A child may shorten the time it inherits but not extend it, so the hour gives way to the
  // parent's 50 ms.
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  EXPECT_TRUE(child->WaitFor(5s));
}

TEST(ContextTest, CallbackOnAnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  bool ran = false;
  auto reg = ctx->OnCancel([&] { ran = true; });
  // ran is a plain bool read right after the call, so the callback must have finished on this
  // thread before OnCancel returned.
  EXPECT_TRUE(ran);
}

TEST(ContextTest, DroppedRegistrationDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  { auto reg = ctx->OnCancel([&] { ran = true; }); }
  cancel();
  EXPECT_FALSE(ran);
}

// Dropping a registration whose callback is running on the cancelling thread waits until the
// callback has returned, so that what it touches may be freed after; and it wakes as soon as it
// has (a lost wake-up here once hung the tunnel's shutdown). Each round races the two.
TEST(ContextTest, DroppingARegistrationWhileItsCallbackRunsWaitsForItsReturnOnly) {
  for (int round = 0; round < 300; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> state{0};  // 1 inside the callback, 2 returned
    auto reg = ctx->OnCancel([&] {
      state = 1;
      std::this_thread::yield();
      state = 2;
    });
    std::thread canceller([c = cancel] { c(); });
    reg.Reset();
    // Two outcomes are allowed: 0 when the drop came first and the callback will not run, 2 when
    // the callback had finished. 1 would mean that Reset returned in the middle of it.
    ASSERT_NE(state.load(), 1) << "round " << round << ": dropped while the callback ran";
    canceller.join();
  }
}

TEST(ContextTest, ADroppedRegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> returned{false};
  auto reg = ctx->OnCancel([&] {
    entered.set_value();
    released.wait();
    returned = true;
  });
  std::thread canceller([c = cancel] { c(); });
  // The drop may start only once the callback is known to be running. If Reset came first, the
  // callback would not run and this test would prove nothing.
  entered.get_future().wait();
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    reg.Reset();
    dropped = true;
  });
  // Gives the dropper time to return too early; a correct one is still blocked after it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(dropped.load()) << "the registration went while its callback still ran";
  release.set_value();
  dropper.join();
  // Read after the dropper has been joined and before the canceller is, so it shows that Reset
  // itself waited for the callback to return.
  EXPECT_TRUE(returned.load());
  canceller.join();
}

// On the cancelling thread a callback may drop its own registration, or another one's, without
// waiting for itself; the others still run, the latest registered first.
TEST(ContextTest, CallbacksMayDropRegistrationsWhileTheyRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> ran;
  // Declared before they are assigned, because the second callback refers to two of them by name.
  CancelRegistration first, second, third;
  first = ctx->OnCancel([&] { ran.push_back("first"); });
  second = ctx->OnCancel([&] {
    ran.push_back("second");
    second.Reset();
    first.Reset();
  });
  third = ctx->OnCancel([&] { ran.push_back("third"); });
  cancel();
  // The order is third, second, first. The second callback removes itself and the first, so the
  // first is missing from the list.
  EXPECT_EQ(ran, (std::vector<std::string>{"third", "second"}));
}

TEST(ContextTest, ARegistrationMayOutliveItsContext) {
  bool ran = false;
  CancelRegistration reg;
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    reg = ctx->OnCancel([&] { ran = true; });
  }
  // The context ended without being cancelled, so the callback has not run, and the late Reset
  // must cope with its context being gone.
  reg.Reset();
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
  // The result alone would not show a prompt wake-up; the elapsed time does.
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  // A sleep on an ended context returns false at once instead of lasting the hour.
  EXPECT_FALSE(SleepFor(ctx, 1h));
}

// A wait longer than the clock can express is a wait without end, not an overflow.
TEST(ContextTest, VeryLongWaitsAreWaitsWithoutEnd) {
  // Adding the longest duration to the current time would overflow into the past, so the sum stops
  // at the latest time point.
  EXPECT_EQ(TimeAfter(Clock::duration::max()), Clock::time_point::max());
  const auto before = Clock::now();
  const auto past = TimeAfter(-5s);
  EXPECT_GE(past, before) << "a negative wait is no wait";
  EXPECT_LE(past, Clock::now());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The detached thread holds its own copy of the cancel function and does not depend on this
  // test's variables.
  std::thread([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  }).detach();
  EXPECT_TRUE(ctx->WaitFor(std::chrono::nanoseconds::max()));
  auto [late, stop] = WithTimeout(Context::Background(), Clock::duration::max());
  // A wrapped deadline would lie in the past and end this context immediately.
  EXPECT_FALSE(late->Done());
  stop();
}

TEST(WakeSignalTest, HoldsAtMostOneWakeUpAndNeverBlocks) {
  WakeSignal w;
  auto bg = Context::Background();
  w.Notify();
  w.Notify();
  w.Notify();
  // Three notifications before the wait merge into one, so the first wait succeeds and the second
  // runs out after 5 ms.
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
  // A timeout also returns false, so only the short elapsed time shows that the cancellation ended
  // the wait.
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

}  // namespace
}  // namespace vorta
