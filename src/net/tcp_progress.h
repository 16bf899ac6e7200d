#pragma once
// How much of what was sent on a TCP connection the peer has acknowledged: the sign that a
// write is making progress, however slowly. A peer that keeps the connection open but stops
// reading acknowledges nothing more.

#include <cstdint>
#include <optional>

namespace vorta::net {

// Bytes acknowledged by the peer of the connected TCP socket fd; none where the system does
// not tell.
std::optional<std::uint64_t> TcpBytesAcked(std::intptr_t fd);

}  // namespace vorta::net
