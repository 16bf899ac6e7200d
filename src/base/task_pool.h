#pragma once
// A bounded pool of task threads for work that blocks (network calls, file writes) and must not
// run on an I/O thread. Threads are started when work arrives, up to a maximum, and end after
// lingering idle for a while, so an idle agent holds none. Submit never blocks: when every thread
// is busy the task waits in the queue for the next free one. The callers bound the queue
// themselves (one request per connection, at most two checks per request).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace vorta {

class TaskPool {
 public:
  explicit TaskPool(std::size_t maxThreads, Clock::duration linger = std::chrono::seconds(30));
  // Runs what is queued, then joins every thread: the tasks must end by themselves.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Submit(std::function<void()> task);

  // Threads alive now (for tests and the idle bench).
  std::size_t Threads() const;

 private:
  void work();

  const std::size_t max_;
  const Clock::duration linger_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // threads that ended on their own, to be joined
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vorta
