#pragma once
// Which proxy an outbound connection goes through (the tunnel's dial and every HTTP request),
// from the standard environment variables: a ws or http URL looks at http_proxy / HTTP_PROXY, a
// wss or https URL at https_proxy / HTTPS_PROXY, and all fall back to all_proxy / ALL_PROXY. no_proxy / NO_PROXY lists hosts that are dialled directly:
// "*" for all, host names (matching the name and its subdomains; a leading "." or "*." matches
// subdomains only), IP addresses and CIDR ranges, each optionally with ":port".
// Proxy URLs: http://[user:pass@]host[:port] (HTTP CONNECT; plain http requests go to it in
// absolute form), socks5:// (the target name is
// resolved here) and socks5h:// (the proxy resolves the name). A value without a scheme is
// taken as http://.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/ws_url.h"

namespace vorta::net {

// Looks up one environment variable; "" when it is not set.
using EnvLookup = std::function<std::string(const char* name)>;

// The proxy for a dial to target (a ws, wss, http or https URL), or nothing when the dial goes
// direct. The HTTP client adds its own rule: never a proxy for the loopback host.
// env defaults to the process environment.
Result<std::optional<URLParts>> ProxyForURL(const URLParts& target, const EnvLookup& env = nullptr);

// Whether the no-proxy list excludes host:port from proxying.
bool NoProxyMatch(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace vorta::net
