#pragma once
// A cancellable context with an optional deadline and a parent: cancelling a context cancels
// all contexts made from it. Long operations watch Done(), wait with WaitFor(), or register an
// on-cancel callback (OnCancel) that aborts a transfer, a child process or a socket at once.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace vorta {

class Context;
class CancelCallbacks;
using Ctx = std::shared_ptr<Context>;
using CancelFn = std::function<void()>;
using Clock = std::chrono::steady_clock;

// Keeps an on-cancel callback registered; unregisters it when destroyed. Destruction waits for a
// callback that is running on another thread, so what the callback touches may be freed after.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<CancelCallbacks> callbacks, std::function<void()> fn);
  CancelRegistration(CancelRegistration&& o) noexcept;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<CancelCallbacks> callbacks_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The root of all contexts: never cancelled, no deadline.
  static Ctx Background();

  bool Done() const;
  // Waits until the context ends or the timeout passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;
  // ErrCanceled or ErrDeadlineExceeded once done; an empty Error before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time left before the deadline (nullopt without a deadline; zero or less when passed).
  std::optional<Clock::duration> Remaining() const;

  // Runs fn once when the context ends (at once, on this thread, when it already has).
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Implementation detail, public for make_shared.
  struct Private {};
  explicit Context(Private);

 private:
  friend std::pair<Ctx, CancelFn> WithCancel(const Ctx& parent);
  friend std::pair<Ctx, CancelFn> WithDeadline(const Ctx& parent, Clock::time_point at);
  void cancel(const Error& reason);

  std::shared_ptr<CancelCallbacks> callbacks_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error reason_;
  std::optional<Clock::time_point> deadline_;
  CancelRegistration parent_link_;
  CancelRegistration notify_link_;
  std::shared_ptr<void> timer_;  // keeps the deadline timer entry alive
};

// A child context and the function that cancels it (idempotent, callable from any thread).
std::pair<Ctx, CancelFn> WithCancel(const Ctx& parent);
std::pair<Ctx, CancelFn> WithDeadline(const Ctx& parent, Clock::time_point at);
std::pair<Ctx, CancelFn> WithTimeout(const Ctx& parent, Clock::duration d);

// now + d without overflow: a duration too long for the clock gives the clock's last point, so a
// very long wait simply means "until something else ends it".
Clock::time_point TimeAfter(Clock::duration d);

// Sleeps for d unless ctx ends first; true when the full time passed.
bool SleepFor(const Ctx& ctx, Clock::duration d);

}  // namespace vorta
