/*
 * Splits and joins host:port text; the port is not checked to be a number.
 */
#include "net/host_port.h"

namespace vorta::net {

std::optional<HostPort> SplitHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out;
  size_t hostFrom = 0, portSearchFrom = 0;
  if (!addr.empty() && addr[0] == '[') {
    const size_t close = addr.find(']');
    // The port's colon must follow the bracket directly: in "[::1]:8765" close is 4, colon is 5,
    // and the host is the 3 characters between the brackets.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    out.host = std::string(addr.substr(1, close - 1));
    hostFrom = 1;
    portSearchFrom = close + 1;
  } else {
    out.host = std::string(addr.substr(0, colon));
    // Refuses a bare "::1", which would otherwise split into host ":" and port "1".
    if (out.host.find(':') != std::string::npos) return std::nullopt;
  }
  // Both searches start past the brackets already matched, so a hit is a stray one.
  if (addr.substr(hostFrom).find('[') != std::string_view::npos) return std::nullopt;
  if (addr.substr(portSearchFrom).find(']') != std::string_view::npos) return std::nullopt;
  out.port = std::string(addr.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace vorta::net
