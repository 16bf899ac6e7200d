#include "net/tcp_progress.h"

#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/tcp.h>  // the kernel's tcp_info, which has tcpi_bytes_acked (glibc's lacks it)

namespace vorta::net {

std::optional<std::uint64_t> TcpBytesAcked(std::intptr_t socket) {
  const int fd = static_cast<int>(socket);
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // An older kernel fills a shorter record.
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

}  // namespace vorta::net
