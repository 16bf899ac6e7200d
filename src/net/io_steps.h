#pragma once
// Blocking steps over Asio for code that works in the calling task (the tunnel's dial, every
// outbound HTTP request): each step starts one asynchronous operation on the io_context and runs
// that context on the calling thread until the operation completes. While armed, a deadline and
// the end of a context abort whatever step is pending at once (the abort function closes the
// sockets the steps use), and every later step fails at once.
//
// Internal to src/net: includes Asio.

#include <atomic>
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "base/error.h"

namespace vorta::net {

class IoSteps {
 public:
  explicit IoSteps(boost::asio::io_context& ioc);
  ~IoSteps();
  IoSteps(const IoSteps&) = delete;
  IoSteps& operator=(const IoSteps&) = delete;

  // Watches ctx and the deadline (none: only ctx) until Disarm; abort runs on the stepping
  // thread when either ends first. Clears an earlier cancellation or time-out.
  void Arm(const Ctx& ctx, std::optional<Clock::time_point> deadline, std::function<void()> abort);
  void Disarm();

  // Runs one asynchronous operation to completion: init is called with a completion handler
  // taking (error_code, ...). Fails with operation_aborted at once after a cancellation or a
  // time-out.
  template <class Init>
  boost::system::error_code Run(Init&& init) {
    if (Ended()) return boost::asio::error::operation_aborted;
    if (ioc_.stopped()) ioc_.restart();
    bool done = false;
    boost::system::error_code result;
    init([&done, &result](boost::system::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    while (!done) {
      if (ioc_.run_one() == 0) ioc_.restart();
    }
    return result;
  }

  bool Canceled() const { return canceled_; }
  bool TimedOut() const { return timedOut_; }
  bool Ended() const { return canceled_ || timedOut_; }

 private:
  void abortNow();

  boost::asio::io_context& ioc_;
  boost::asio::steady_timer timer_;
  std::function<void()> abort_;
  CancelRegistration reg_;
  // Bumped by every Arm and Disarm: a cancellation posted for an earlier arming does nothing.
  std::atomic<unsigned> generation_{0};
  bool canceled_ = false;
  bool timedOut_ = false;
};

}  // namespace vorta::net
