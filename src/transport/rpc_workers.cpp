/*
 * Runs jobs on detached threads that share one queue, with the queue and the counters guarded by
 * mu_. Submit queues a job, then wakes a waiting worker or starts another; work takes jobs from
 * the front and runs them with the lock released. Each thread holds a shared_ptr to the pool, so
 * the pool must itself be owned by one.
 */
#include "transport/rpc_workers.h"

#include <pthread.h>
#include <system_error>
#include <thread>

namespace vorta::transport {

std::shared_ptr<RPCWorkers> RPCWorkers::New(RPCWorkersLimits limits) {
  if (limits.workers == 0) limits.workers = 1;
  return std::make_shared<RPCWorkers>(limits);
}

bool RPCWorkers::startWorkerLocked() {
  try {
    std::thread([self = shared_from_this()] { self->work(); }).detach();
  } catch (const std::system_error&) {
    return false;  // the process is out of threads (or of memory for a stack)
  }
  ++threads_;
  return true;
}

bool RPCWorkers::Submit(Job job) {
  std::lock_guard lk(mu_);
  // With the default limits, 64 + 256 = 320 jobs are accepted before one is refused.
  if (busy_ + queue_.size() >= limits_.workers + limits_.queue) return false;
  queue_.push_back({std::move(job), Clock::now()});
  // A notified worker still counts as waiting until it gets the lock. With one waiting and two
  // jobs queued, that worker is already spoken for, so the second job needs another thread.
  if (waiting_ >= queue_.size()) {
    work_.notify_one();
    return true;
  }
  if (threads_ < limits_.workers && !startWorkerLocked() && threads_ == 0) {
    queue_.pop_back();  // nobody would ever take it
    return false;
  }
  return true;
}

void RPCWorkers::work() {
  pthread_setname_np(pthread_self(), "vorta-rpc");
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (released_) break;
      ++waiting_;
      // The condition is checked again at the timeout, so a job queued at the last moment is still
      // taken.
      const bool woken = work_.wait_for(lk, limits_.idleExit, [this] { return !queue_.empty() || released_; });
      --waiting_;
      if (!woken) break;  // idle too long
      continue;
    }
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lk.unlock();
    const bool late = Clock::now() - q.at > limits_.maxQueueWait;
    if (late) {
      if (q.job.refuse) q.job.refuse();
    } else if (q.job.serve) {
      q.job.serve();
    }
    q.job = {};  // what the job holds goes before the pool counts it done
    lk.lock();
    --busy_;
    if (busy_ == 0 && queue_.empty()) idle_.notify_all();
  }
  --threads_;
  idle_.notify_all();
}

bool RPCWorkers::WaitIdle(Clock::duration timeout) {
  std::unique_lock lk(mu_);
  return idle_.wait_until(lk, TimeAfter(timeout), [this] { return busy_ == 0 && queue_.empty(); });
}

void RPCWorkers::Release() {
  std::lock_guard lk(mu_);
  released_ = true;
  work_.notify_all();
}

std::size_t RPCWorkers::Threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

std::size_t RPCWorkers::Busy() const {
  std::lock_guard lk(mu_);
  return busy_;
}

}  // namespace vorta::transport
