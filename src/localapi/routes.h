#pragma once
// The route table (internal to localapi): exact paths, one method each, in registration order.
// A request with another method gets 405 before anything of it is read; an unknown path gets the
// plain 404 answer.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "localapi/server.h"

namespace vorta::localapi {

class Server::Mux {
 public:
  using Fn = std::function<void(Response&, const Request&)>;
  using Where = net::Dispatch::Where;

  void Handle(std::string path, std::string method, Where where, Fn fn);
  net::Dispatch operator()(const Request& head) const;

 private:
  struct Route {
    std::string path;
    std::string method;
    Where where;
    Fn fn;
  };
  std::vector<Route> routes_;
};

}  // namespace vorta::localapi
