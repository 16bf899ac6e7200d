#include "net/io_steps.h"

#include <boost/asio/post.hpp>

namespace vorta::net {

namespace asio = boost::asio;
using boost::system::error_code;

IoSteps::IoSteps(asio::io_context& ioc) : ioc_(ioc), timer_(ioc) {}

IoSteps::~IoSteps() { Disarm(); }

void IoSteps::Arm(const Ctx& ctx, std::optional<Clock::time_point> deadline, std::function<void()> abort) {
  Disarm();
  canceled_ = false;
  timedOut_ = false;
  abort_ = std::move(abort);
  const unsigned gen = generation_.load();
  if (deadline) {
    timer_.expires_at(*deadline);
    timer_.async_wait([this, gen](error_code ec) {
      if (ec || gen != generation_.load() || canceled_) return;
      timedOut_ = true;
      abortNow();
    });
  }
  // The context may end on any thread; the abort itself runs where the steps run.
  reg_ = ctx->OnCancel([this, gen] {
    asio::post(ioc_, [this, gen] {
      if (gen != generation_.load() || timedOut_) return;
      canceled_ = true;
      abortNow();
    });
  });
}

void IoSteps::Disarm() {
  reg_.Reset();  // waits for a callback that is running
  ++generation_;
  timer_.cancel();
  abort_ = nullptr;
}

void IoSteps::abortNow() {
  if (abort_) abort_();
}

}  // namespace vorta::net
