/*
 * Peeks with a one-byte recv() that neither consumes nor waits.
 */
#include <sys/socket.h>

#include <cerrno>

#include "net/socket_peek.h"

namespace vorta::net {

PeekResult PeekSocket(std::intptr_t socket) {
  char c = 0;
  const ssize_t n = ::recv(static_cast<int>(socket), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeekResult::Data;
  if (n == 0) return PeekResult::Closed;
  // EINTR only means a signal interrupted the call, so it counts as nothing yet.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PeekResult::Empty;
  return PeekResult::Failed;
}

}  // namespace vorta::net
