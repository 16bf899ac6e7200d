#pragma once
// One way to open a TCP connection to host:port for every outbound connection (tunnel and HTTP):
// directly, or through the proxy that ProxyForURL chose: an HTTP proxy by CONNECT, a SOCKS5
// proxy with the name resolved here (socks5) or by the proxy (socks5h), with the proxy URL's
// user name and password when it has them. TCP keep-alive and no-delay are on.
//
// Internal to src/net: includes Asio.

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "net/io_steps.h"
#include "net/resolver.h"
#include "net/ws_url.h"

namespace vorta::net {

// Connects sock (of the io_context that steps run) to host:port; on success the socket carries
// the target's own protocol. Errors name the step ("lookup <host>: ...", "connect <host>:<port>:
// ...", "proxy refused CONNECT: 403 Forbidden", "socks5: ..."); after a cancellation or a
// time-out of steps the text is the interrupted step's, and the caller reports the reason.
Result<void> DialTCP(IoSteps& steps, Resolver& resolver, boost::asio::ip::tcp::socket& sock,
                     const std::string& host, const std::string& port, const std::optional<URLParts>& proxy);

}  // namespace vorta::net
