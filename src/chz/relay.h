#pragma once
// The True API relay: the vendor cloud calls any True API endpoint through the agent, which adds
// its bearer. The bearer goes only to the operator: a path that is a whole URL is followed only
// over https and only to the True API's own host or a sibling host of the operator's domain.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "protocol/frames.h"

namespace vorta::net {
class HttpClient;
}

namespace vorta::chz {

// True API answers are relayed whole up to this size.
inline constexpr std::size_t kRelayAnswerLimit = std::size_t{32} << 20;

struct RelayAnswer {
  int Status = 0;
  protocol::HeaderMap Headers;  // canonical name -> first value
  std::string Body;
};

// Sends method (empty: GET) to composeURL(base, path) with the bearer, the given headers (not
// Authorization, Host or Accept-Encoding) and the body (none when empty); Accept is
// "application/json" unless given. A transport error comes as it is.
Result<RelayAnswer> Relay(const Ctx& ctx, const net::HttpClient& httpc, const std::string& base,
                          const std::string& bearer, const std::string& method, const std::string& path,
                          const protocol::HeaderMap& headers, const std::string& body);

// A path that is an http(s) URL is the target as it is; any other path is appended to the base
// (trailing "/" removed) with one "/" between.
std::string composeURL(std::string_view base, std::string_view path);

// The headers without Connection, Keep-Alive, Transfer-Encoding and Content-Encoding.
protocol::HeaderMap trimHeaders(const protocol::HeaderMap& headers);

// Whether the bearer may go to target, a whole URL given as the path: only over https, and only
// to the host of base or to a host under its parent domain (for "markirovka.crpt.ru" any host
// ending in ".crpt.ru"). A two-label base has no parent to share: that host and the hosts under
// it; an address base: the address itself only. The error says why not.
Result<void> checkAbsoluteTarget(std::string_view base, std::string_view target);

}  // namespace vorta::chz
