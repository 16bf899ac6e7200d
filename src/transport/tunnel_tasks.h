#pragma once
// The tasks that serve "rpc" frames: one thread each, started without blocking the reader.
// Finished threads are joined as new ones start; at the end the owner waits a bounded time for
// the rest and lets any that still run finish on their own.

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "transport/tunnel.h"

namespace vorta::transport {

class Tunnel::Tasks : public std::enable_shared_from_this<Tunnel::Tasks> {
 public:
  ~Tasks();
  // Runs fn on a new thread.
  void Start(std::function<void()> fn);
  // Waits until no task runs or timeout passes; true when none runs.
  bool WaitIdle(Clock::duration timeout);
  // Joins finished threads and detaches the ones still running (they keep this object alive).
  void Release();
  int Running();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void reapLocked(std::list<Task>& finished);

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  int running_ = 0;
};

}  // namespace vorta::transport
