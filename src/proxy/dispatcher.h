#pragma once
// Routes the cloud's "rpc" requests by service: to the shop's UTM, or to the marking service.
// A UTM request whose document the UTM no longer gives out, but which the document cache still
// holds undelivered, is answered from the cache.

#include <functional>
#include <memory>

#include "base/context.h"
#include "protocol/frames.h"

namespace vorta::utm {
class Client;
}
namespace vorta::docqueue {
class Store;
}

namespace vorta::proxy {

// The marking service's handler of "chz" requests; absent until marking is attached.
using ChzHandler = std::function<protocol::RPCResult(const Ctx&, const protocol::RPCRequest&)>;

class Dispatcher {
 public:
  // store may be null (the cache could not be opened); chz may be empty.
  Dispatcher(std::shared_ptr<const utm::Client> utm, std::shared_ptr<docqueue::Store> store,
             ChzHandler chz = nullptr);

  // A reply or an error frame, never both; either carries the request's id.
  protocol::RPCResult Handle(const Ctx& ctx, const protocol::RPCRequest& req) const;

 private:
  protocol::RPCResult handleUTM(const Ctx& ctx, const protocol::RPCRequest& req) const;
  std::optional<protocol::RPCReply> tryCache(const protocol::RPCRequest& req) const;

  std::shared_ptr<const utm::Client> utm_;
  std::shared_ptr<docqueue::Store> store_;
  ChzHandler chz_;
};

}  // namespace vorta::proxy
