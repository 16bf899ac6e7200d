#pragma once
// A raw TCP client for server tests: sends exactly the bytes it is given (a head split in
// pieces, a body that never comes) and reads answers with a time limit.

#include "common/test_sockets.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorta::testhttp {

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = testsock::Socket(AF_INET, SOCK_STREAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), static_cast<int>(data.size()), testsock::kNoSignal);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void ShutdownWrite() { ::shutdown(fd_, testsock::kShutWrite); }

  void Close() {
    if (fd_ >= 0) testsock::Close(fd_);
    fd_ = -1;
  }

  // Reads until the peer closes or `limit` passes; what arrived.
  std::string ReadUntilClose(std::chrono::milliseconds limit) {
    std::string out;
    while (readSome(out, limit)) {
    }
    return out;
  }

  // Whether the peer closed (or reset) the connection within `limit`; data that arrives first
  // is kept in Received().
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{static_cast<decltype(pollfd::fd)>(fd_), POLLIN, 0};
      if (testsock::Poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received_.append(buf, static_cast<size_t>(n));
    }
  }

  // One answer: the head and a Content-Length body; nullopt when none came within `limit`.
  std::optional<std::string> ReadResponse(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t headEnd = received_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        size_t length = 0;
        const size_t at = lowerCopy(received_.substr(0, headEnd)).find("content-length:");
        if (at != std::string::npos) length = std::stoul(received_.substr(at + 15));
        if (received_.size() >= headEnd + 4 + length) {
          std::string one = received_.substr(0, headEnd + 4 + length);
          received_.erase(0, one.size());
          return one;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(received_, left)) return std::nullopt;
    }
  }

  const std::string& Received() const { return received_; }

 private:
  bool readSome(std::string& out, std::chrono::milliseconds limit) {
    pollfd p{static_cast<decltype(pollfd::fd)>(fd_), POLLIN, 0};
    if (testsock::Poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  static std::string lowerCopy(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  int fd_ = -1;
  std::string received_;
};

}  // namespace vorta::testhttp
