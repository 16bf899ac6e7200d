// Windows has no per-call non-blocking flag: readiness is asked with select() first, so the
// peeking recv() only runs when it returns at once.
#include <winsock2.h>

#include "net/socket_peek.h"

namespace vorta::net {

PeekResult PeekSocket(std::intptr_t socket) {
  const auto s = static_cast<SOCKET>(socket);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now{0, 0};
  const int ready = ::select(0, &readable, nullptr, nullptr, &now);
  if (ready == 0) return PeekResult::Empty;
  if (ready == SOCKET_ERROR) return PeekResult::Failed;
  char c = 0;
  const int n = ::recv(s, &c, 1, MSG_PEEK);
  if (n > 0) return PeekResult::Data;
  if (n == 0) return PeekResult::Closed;
  const int e = ::WSAGetLastError();
  // A message larger than the one byte asked for still means data.
  if (e == WSAEMSGSIZE) return PeekResult::Data;
  if (e == WSAEWOULDBLOCK || e == WSAEINTR) return PeekResult::Empty;
  return PeekResult::Failed;
}

}  // namespace vorta::net
