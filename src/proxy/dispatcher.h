#pragma once
// Routes the cloud's "rpc" requests by service: to the shop's UTM, or to the marking service.
// A UTM request whose document the UTM no longer gives out, but which the document cache still
// holds undelivered, is answered from the cache.
//
// The request's framing is the agent's own: the headers that decide where an HTTP message ends
// (Content-Length, Transfer-Encoding, Connection, ...) are dropped from every request whatever
// its service, and the client sets them from the body, so one request from the cloud is always
// exactly one request at its target. A UTM answer is read up to a limit; a longer one is
// refused with "agent_busy" instead of being held whole.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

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

// The largest UTM answer passed on: its base64 form (64 MiB) fits the largest frame the tunnel
// reads, so the cloud can read what the agent sends.
inline constexpr std::size_t kMaxUTMAnswer = std::size_t{48} << 20;

class Dispatcher {
 public:
  // store may be null (the cache could not be opened); chz may be empty.
  Dispatcher(std::shared_ptr<const utm::Client> utm, std::shared_ptr<docqueue::Store> store,
             ChzHandler chz = nullptr, std::size_t maxUTMAnswer = kMaxUTMAnswer);

  // A reply or an error frame, never both; either carries the request's id. The request is
  // taken over, so that its body is held once and freed as soon as it has been sent on.
  protocol::RPCResult Handle(const Ctx& ctx, protocol::RPCRequest req) const;

 private:
  protocol::RPCResult handleUTM(const Ctx& ctx, protocol::RPCRequest&& req) const;
  std::optional<protocol::RPCReply> tryCache(const protocol::RPCRequest& req) const;

  std::shared_ptr<const utm::Client> utm_;
  std::shared_ptr<docqueue::Store> store_;
  ChzHandler chz_;
  std::size_t maxUTMAnswer_;
};

// Removes the headers that decide where an HTTP message ends or what the connection does next
// (Content-Length, Transfer-Encoding, Connection, Keep-Alive, Upgrade, TE, Trailer), in any
// letter case.
void DropFramingHeaders(protocol::HeaderMap& headers);

}  // namespace vorta::proxy
