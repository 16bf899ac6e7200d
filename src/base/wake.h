#pragma once
// A wake-up signal with room for one: Notify never blocks and never queues more than one
// pending wake-up; Wait returns when woken, when the context ends or when the timeout passes.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace vorta {

class WakeSignal {
 public:
  void Notify();
  // True when a wake-up was taken; false on timeout or when ctx ended.
  bool Wait(const Ctx& ctx, Clock::duration timeout);
  // Takes a pending wake-up without waiting.
  bool TryTake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace vorta
