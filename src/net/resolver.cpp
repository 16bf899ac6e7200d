#include "net/resolver.h"

#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

namespace vorta::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Shared by the resolver and the lookup's thread: whichever finishes it first delivers the
// answer, the other finds it finished.
struct Resolver::Lookup {
  std::mutex mu;
  bool finished = false;
  std::function<void(error_code, Results)> done;
  asio::io_context::executor_type exec;

  explicit Lookup(asio::io_context::executor_type e) : exec(std::move(e)) {}

  void finish(error_code ec, Results r) {
    std::lock_guard lk(mu);
    if (finished) return;
    finished = true;
    asio::post(exec, [done = std::move(done), ec, r = std::move(r)]() mutable { done(ec, std::move(r)); });
  }
};

Resolver::Resolver(asio::io_context& ioc) : ioc_(ioc) {}

Resolver::~Resolver() { Cancel(); }

void Resolver::start(const std::string& host, const std::string& port,
                     std::function<void(error_code, Results)> done) {
  pending_ = std::make_shared<Lookup>(ioc_.get_executor());
  pending_->done = std::move(done);
  error_code notIP;
  auto addr = asio::ip::make_address(host, notIP);
  if (!notIP) {
    auto num = PortNumber(port);
    if (!num) {
      pending_->finish(asio::error::invalid_argument, Results());
    } else {
      pending_->finish(error_code(), Results::create(tcp::endpoint(addr, *num), host, port));
    }
    return;
  }
  std::thread([lookup = pending_, host, port] {
    // A synchronous lookup on a context of its own starts no service thread.
    asio::io_context local;
    tcp::resolver resolver(local);
    error_code ec;
    Results r = resolver.resolve(host, port, ec);
    lookup->finish(ec, std::move(r));
  }).detach();
}

void Resolver::Cancel() {
  if (pending_) pending_->finish(asio::error::operation_aborted, Results());
}

}  // namespace vorta::net
