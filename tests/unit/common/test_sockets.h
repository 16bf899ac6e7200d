#pragma once
// The few socket calls the test servers and clients make, the same on POSIX and on Windows
// (Winsock): a socket is kept in an int on both (Winsock's handles are small numbers).

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <stdexcept>

namespace vorta::testsock {

#if defined(_WIN32)
inline constexpr int kCloexec = 0;
inline constexpr int kNoSignal = 0;
inline constexpr int kDontWait = 0;
inline constexpr int kShutWrite = SD_SEND;

// Winsock needs starting once per process; Asio does it too, but a test may open a socket first.
inline void Start() {
  static const bool started = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}
inline void Close(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
inline int Poll(pollfd* p, unsigned n, int timeoutMs) { return ::WSAPoll(p, n, timeoutMs); }
inline bool Interrupted() { return false; }
inline bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
inline int Socket(int family, int type) {
  Start();
  SOCKET s = ::socket(family, type, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline int Accept(int listenFd) {
  SOCKET s = ::accept(static_cast<SOCKET>(listenFd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
// Winsock has no per-call MSG_DONTWAIT: a socket whose sends must not block is made non-blocking.
inline void SetNonBlocking(int fd) {
  u_long on = 1;
  ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
}
template <typename T>
int SetOpt(int fd, int level, int name, const T& value) {
  return ::setsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value);
}
#else
inline constexpr int kCloexec = SOCK_CLOEXEC;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kDontWait = MSG_DONTWAIT;
inline constexpr int kShutWrite = SHUT_WR;

inline void Start() {}
inline void Close(int fd) { ::close(fd); }
inline int Poll(pollfd* p, unsigned n, int timeoutMs) { return ::poll(p, n, timeoutMs); }
inline bool Interrupted() { return errno == EINTR; }
inline bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
inline int Socket(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC, 0); }
inline int Accept(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }
inline void SetNonBlocking(int) {}  // sends pass MSG_DONTWAIT
template <typename T>
int SetOpt(int fd, int level, int name, const T& value) {
  return ::setsockopt(fd, level, name, &value, sizeof value);
}
#endif

// Something a poll loop can wait on beside its sockets, to be woken from another thread: a UDP
// socket on loopback that is sent a byte (Windows cannot poll a pipe).
class Waker {
 public:
  Waker() {
    fd_ = Socket(AF_INET, SOCK_DGRAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("waker socket");
    }
    addr_ = addr;
  }
  ~Waker() { Close(fd_); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int fd() const { return fd_; }
  void Wake() {
    char c = 'x';
    ::sendto(fd_, &c, 1, 0, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

}  // namespace vorta::testsock
