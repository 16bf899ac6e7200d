/*
 * Runs queued tasks on threads started on demand. Submit queues a task and may start a thread;
 * each thread loops in work until it has lingered without a task, or the pool is stopping and the
 * queue is empty. One mutex guards the queue, counters and thread lists, while tasks run and
 * threads are joined outside it.
 */
#include "base/task_pool.h"

#include <algorithm>

namespace vorta {

TaskPool::TaskPool(std::size_t maxThreads, Clock::duration linger)
    : max_(std::max<std::size_t>(1, maxThreads)), linger_(linger) {}

TaskPool::~TaskPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Taken out under the lock but joined after it, because a worker needs the mutex to finish.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

std::size_t TaskPool::Threads() const {
  std::lock_guard lk(mu_);
  return alive_;
}

void TaskPool::Submit(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(mu_);
    // Threads that ended after lingering are joined here (they have returned or are returning).
    for (auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        ended.push_back(std::move(*it));
        threads_.erase(it);
      }
    }
    finished_.clear();
    queue_.push_back(std::move(task));
    // A notified thread counts as idle until it wakes, so idle threads are compared with all
    // queued tasks: one idle and two queued starts another.
    if (idle_ < queue_.size() && alive_ < max_) {
      ++alive_;
      threads_.emplace_back([this] { work(); });
    }
  }
  cv_.notify_one();
  for (auto& t : ended) t.join();
}

void TaskPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woken = cv_.wait_for(lk, linger_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woken) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // what the task holds is released outside the lock
    lk.lock();
  }
  --alive_;
  // When stopping, the destructor already holds every thread and joins it, so nothing is recorded.
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

}  // namespace vorta
