#pragma once
// The callbacks a context runs when it ends. Registering on an ended context runs the callback at
// once; removing a registration whose callback is running on another thread waits until it has
// returned, so that what the callback touches may be freed right after.
//
// Written on a mutex and a condition variable rather than std::stop_source: the C++ library of
// the Windows build makes a stop_callback's destructor wait on a semaphore whose wake-up can be
// lost, and a tunnel then hung for ever while it shut down.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vorta {

class CancelCallbacks {
 public:
  using Id = std::uint64_t;

  bool StopRequested() const { return stopped_.load(std::memory_order_acquire); }
  // Runs every registered callback, the latest first, on this thread; false when stop had
  // already been requested (nothing is run again). A callback must not throw: its remover would
  // wait for a return that never comes, so an exception ends the process here instead.
  bool RequestStop() noexcept;
  // 0 when the stop was already requested: fn has then run on this thread before the return.
  Id Add(std::function<void()> fn);
  // The callback will not run after this returns.
  void Remove(Id id);

 private:
  mutable std::mutex mu_;
  std::condition_variable finished_;  // the running callback returned
  std::atomic<bool> stopped_{false};  // written under mu_
  Id nextId_ = 1;
  std::map<Id, std::function<void()>> callbacks_;
  Id running_ = 0;
  std::thread::id stopper_;
};

}  // namespace vorta
