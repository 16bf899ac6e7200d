#pragma once
// "host:port" addresses as listeners and dialers write them: "127.0.0.1:8765", "[::1]:8765",
// ":8765" (every interface), "localhost:8765".

#include <optional>
#include <string>
#include <string_view>

namespace vorta::net {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal; empty for ":8765"
  std::string port;  // may be empty ("host:")
};

// Splits at the last colon; an IPv6 host must be in brackets. nullopt when the text has no
// port, too many colons or misplaced brackets.
std::optional<HostPort> SplitHostPort(std::string_view addr);

// host:port, with brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace vorta::net
