/*
 * Gives each job a thread of its own and keeps the handles in a list under one mutex. A thread's
 * last locked step marks its entry done; later calls move such entries out under the lock and join
 * them after releasing it. Each thread holds a shared reference, so the object must be owned by a
 * shared_ptr.
 */
#include "transport/tunnel_tasks.h"

namespace vorta::transport {

Tunnel::Tasks::~Tasks() {
  // Reached only once no task runs (each running task holds a reference).
  for (auto& t : tasks_) {
    if (t.thread.joinable()) {
      // A task's own thread may drop the last reference, and a thread cannot join itself.
      if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
      else t.thread.join();
    }
  }
}

void Tunnel::Tasks::reapLocked(std::list<Task>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
}

void Tunnel::Tasks::Start(std::function<void()> fn) {
  std::list<Task> finished;
  std::unique_lock lk(mu_);
  reapLocked(finished);
  tasks_.emplace_back();
  auto it = std::prev(tasks_.end());
  ++running_;
  auto self = shared_from_this();
  // Assigned under the lock, so the entry cannot be marked done and reaped before it has its
  // handle.
  it->thread = std::thread([self, it, fn = std::move(fn)] {
    fn();
    std::lock_guard lk2(self->mu_);
    it->done = true;
    --self->running_;
    self->cv_.notify_all();
  });
  lk.unlock();
  for (auto& t : finished) {
    if (t.thread.joinable()) t.thread.join();  // past its last step
  }
}

bool Tunnel::Tasks::WaitIdle(Clock::duration timeout) {
  std::list<Task> finished;
  bool idle;
  {
    std::unique_lock lk(mu_);
    idle = cv_.wait_for(lk, timeout, [this] { return running_ == 0; });
    reapLocked(finished);
  }
  for (auto& t : finished) {
    if (t.thread.joinable()) t.thread.join();
  }
  return idle;
}

void Tunnel::Tasks::Release() {
  std::list<Task> finished;
  {
    std::lock_guard lk(mu_);
    reapLocked(finished);
    for (auto& t : tasks_) {
      if (t.thread.joinable()) t.thread.detach();
    }
  }
  for (auto& t : finished) {
    if (t.thread.joinable()) t.thread.join();
  }
}

int Tunnel::Tasks::Running() {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace vorta::transport
