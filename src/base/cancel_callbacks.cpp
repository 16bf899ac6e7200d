#include "base/cancel_callbacks.h"

#include <utility>

namespace vorta {

bool CancelCallbacks::RequestStop() noexcept {
  std::unique_lock lk(mu_);
  if (stopped_.load(std::memory_order_relaxed)) return false;
  stopped_.store(true, std::memory_order_release);
  stopper_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    auto last = std::prev(callbacks_.end());
    running_ = last->first;
    std::function<void()> fn = std::move(last->second);
    callbacks_.erase(last);
    lk.unlock();
    fn();
    // What the callback holds goes before its remover is let go.
    fn = nullptr;
    lk.lock();
    running_ = 0;
    finished_.notify_all();
  }
  return true;
}

CancelCallbacks::Id CancelCallbacks::Add(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!stopped_.load(std::memory_order_relaxed)) {
      const Id id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelCallbacks::Remove(Id id) {
  if (id == 0) return;
  std::unique_lock lk(mu_);
  if (callbacks_.erase(id) != 0) return;
  // A callback that removes itself, or is removed by another callback of the same stop, must not
  // wait for its own return.
  if (stopper_ == std::this_thread::get_id()) return;
  finished_.wait(lk, [&] { return running_ != id; });
}

}  // namespace vorta
