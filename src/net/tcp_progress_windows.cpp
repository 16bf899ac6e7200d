// Windows tells the bytes sent and those still in flight (SIO_TCP_INFO, Windows 10 1703 and
// later); what left and is no longer in flight has been acknowledged. Where the call is not
// offered, writes are bounded by their time limit alone.
#include <winsock2.h>
#include <mstcpip.h>

#include "net/tcp_progress.h"

namespace vorta::net {

std::optional<std::uint64_t> TcpBytesAcked(std::intptr_t socket) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got,
                 nullptr, nullptr) != 0 ||
      got < sizeof info) {
    return std::nullopt;
  }
  if (info.BytesInFlight > info.BytesOut) return std::nullopt;
  return info.BytesOut - info.BytesInFlight;
}

}  // namespace vorta::net
