// Windows does not tell how much of the sent data the peer has acknowledged through the headers
// this build has (mingw-w64 lacks SIO_TCP_INFO); writes are then bounded by their time limit.
#include "net/tcp_progress.h"

namespace vorta::net {

std::optional<std::uint64_t> TcpBytesAcked(std::intptr_t) { return std::nullopt; }

}  // namespace vorta::net
