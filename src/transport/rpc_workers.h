#pragma once
// The threads that serve the cloud's "rpc" frames: a bounded pool. At most a fixed number of
// requests run at once, each on a worker thread of its own (started when needed, ended after a
// while without work, so an idle agent holds none); behind them a bounded queue waits. A request
// that finds both full is refused at once, never queued without end: a burst from the cloud can
// neither exhaust the process's threads and descriptors nor grow memory without bound. A request
// that waited too long in the queue is refused rather than served late.
//
// Submit never blocks. The workers keep the pool alive: once Release is called they finish what
// is queued and end, and nobody waits for them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace vorta::transport {

struct RPCWorkersLimits {
  std::size_t workers = 64;  // jobs served at once
  std::size_t queue = 256;   // jobs waiting for a worker
  // A job that waited longer than this for a worker is refused instead of served.
  Clock::duration maxQueueWait = std::chrono::seconds(30);
  // A worker with nothing to do for this long ends.
  Clock::duration idleExit = std::chrono::seconds(60);
};

class RPCWorkers : public std::enable_shared_from_this<RPCWorkers> {
 public:
  struct Job {
    std::function<void()> serve;
    std::function<void()> refuse;  // instead of serve, when the job waited too long
  };

  static std::shared_ptr<RPCWorkers> New(RPCWorkersLimits limits);

  // Queues the job for a worker. False, and the job is dropped untouched, when the workers and
  // the queue are all taken, or when no worker thread could be started and none is running.
  bool Submit(Job job);

  // Waits until no job runs or waits, or timeout passes; true when none is left.
  bool WaitIdle(Clock::duration timeout);
  // Lets idle workers end at once; the running ones end after the queue is empty.
  void Release();

  std::size_t Threads() const;  // worker threads alive
  std::size_t Busy() const;     // jobs running now

  const RPCWorkersLimits& Limits() const { return limits_; }

  explicit RPCWorkers(RPCWorkersLimits limits) : limits_(limits) {}

 private:
  struct Queued {
    Job job;
    Clock::time_point at;
  };
  void work();
  bool startWorkerLocked();

  const RPCWorkersLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable work_;  // a job or the release for idle workers
  std::condition_variable idle_;  // for WaitIdle
  std::deque<Queued> queue_;
  std::size_t threads_ = 0;
  std::size_t waiting_ = 0;  // workers waiting for a job
  std::size_t busy_ = 0;
  bool released_ = false;
};

}  // namespace vorta::transport
