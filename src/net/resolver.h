#pragma once
// Host-name lookups for the dialer. Asio's own resolver keeps a thread per io_context for as long
// as the context lives, and every connection here has its own context; instead each lookup of a
// name runs on a short thread of its own that ends with the lookup, and an IP address needs no
// lookup at all. Cancel ends a pending lookup at once; its late answer is dropped.
//
// Internal to src/net: includes Asio.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"
#include "net/ws_url.h"

namespace vorta::net {

class Resolver {
 public:
  using Results = boost::asio::ip::tcp::resolver::results_type;

  explicit Resolver(boost::asio::io_context& ioc);
  ~Resolver();  // cancels a pending lookup
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Looks host up and calls done(error, results) through the io_context. One lookup at a time.
  template <class Handler>
  void AsyncResolve(const std::string& host, const std::string& port, Handler&& done) {
    start(host, port, [done = std::forward<Handler>(done)](boost::system::error_code ec, Results r) mutable {
      done(ec, std::move(r));
    });
  }

  // Ends a pending lookup with operation_aborted.
  void Cancel();

 private:
  struct Lookup;
  void start(const std::string& host, const std::string& port,
             std::function<void(boost::system::error_code, Results)> done);

  boost::asio::io_context& ioc_;
  std::shared_ptr<Lookup> pending_;
};

}  // namespace vorta::net
