#pragma once
// A tiny scripted HTTP/1.1 server on an ephemeral loopback port, for client tests. Each request
// is answered by the handler's Script: a normal answer, or part of one followed by a stall, a
// reset or a close, or nothing at all. Every connection runs on its own thread; the destructor
// wakes and joins them all, so a stalled connection never outlives the test.

#include "common/test_sockets.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorta::testhttp {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

struct TestRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  HeaderPairs headers;
  std::string body;

  // The first value of a header (any letter case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (equalFold(n, name)) return v;
    }
    return std::nullopt;
  }
  int Count(std::string_view name) const {
    int n = 0;
    for (const auto& h : headers) n += equalFold(h.first, name) ? 1 : 0;
    return n;
  }
};

struct Script {
  enum class Then { KeepAlive, Close, Reset, Stall };

  int status = 200;
  std::string reason = "OK";
  HeaderPairs headers;
  std::string body;
  bool contentLength = true;  // false: no length, the body ends when the connection closes
  std::string raw;            // when set, sent instead of a built answer
  // Send only this many bytes of the answer (nullopt: all of it), then do `then`.
  std::optional<size_t> cutAt;
  Then then = Then::KeepAlive;

  static Script Reply(int status, std::string body, HeaderPairs headers = {}) {
    Script s;
    s.status = status;
    s.body = std::move(body);
    s.headers = std::move(headers);
    return s;
  }
  static Script Silent() {  // read the request, never answer
    Script s;
    s.cutAt = 0;
    s.then = Then::Stall;
    return s;
  }
  static Script ResetNow() {
    Script s;
    s.cutAt = 0;
    s.then = Then::Reset;
    return s;
  }
};

class TestHttpServer {
 public:
  using Handler = std::function<Script(const TestRequest&)>;

  // accept=false: the port listens (the kernel completes connections) but nothing is accepted.
  explicit TestHttpServer(Handler handler, bool accept = true) : handler_(std::move(handler)) {
    listenFd_ = testsock::Socket(AF_INET, SOCK_STREAM);
#if !defined(_WIN32)  // on Windows the option would let another socket take the port
    int one = 1;
    testsock::SetOpt(listenFd_, SOL_SOCKET, SO_REUSEADDR, one);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0) {
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (accept) acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestHttpServer() {
    stopping_ = true;
    stop_.Wake();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    testsock::Close(listenFd_);
  }

  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }
  std::vector<TestRequest> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // Waits for fd to become ready for `events`; false when the server stops first.
  bool waitFor(int fd, short events) {
    pollfd p[2] = {{static_cast<decltype(pollfd::fd)>(fd), events, 0},
                   {static_cast<decltype(pollfd::fd)>(stop_.fd()), POLLIN, 0}};
    for (;;) {
      if (stopping_) return false;
      int r = testsock::Poll(p, 2, -1);
      if (r < 0 && testsock::Interrupted()) continue;
      if (r < 0 || (p[1].revents & POLLIN)) return false;
      if (p[0].revents != 0) return true;
    }
  }

  void acceptLoop() {
    for (;;) {
      if (!waitFor(listenFd_, POLLIN)) return;
      int fd = testsock::Accept(listenFd_);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads one request; false on end of stream, error or stop.
  bool readRequest(int fd, std::string& buf, TestRequest& req) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, buf)) return false;
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    while (lineEnd != std::string::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos
                                                                         : lineEnd - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (equalFold(name, "Content-Length")) contentLength = std::stoul(value);
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    while (buf.size() < contentLength) {
      if (!readMore(fd, buf)) return false;
    }
    req.body = buf.substr(0, contentLength);
    buf.erase(0, contentLength);
    return true;
  }

  bool readMore(int fd, std::string& buf) {
    if (!waitFor(fd, POLLIN)) return false;
    char tmp[16384];
    auto n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      if (!waitFor(fd, POLLOUT)) return false;
      auto n = ::send(fd, data.data(), static_cast<int>(data.size()), testsock::kNoSignal | testsock::kDontWait);
      if (n < 0 && testsock::WouldBlock()) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static std::string build(const Script& s) {
    if (!s.raw.empty()) return s.raw;
    std::string out = "HTTP/1.1 " + std::to_string(s.status) + " " + s.reason + "\r\n";
    for (const auto& [n, v] : s.headers) out += n + ": " + v + "\r\n";
    if (s.contentLength) {
      out += "Content-Length: " + std::to_string(s.body.size()) + "\r\n";
    } else {
      out += "Connection: close\r\n";
    }
    out += "\r\n";
    out += s.body;
    return out;
  }

  void serve(int fd) {
    // A send that blocked could outlive a client that stopped reading, and the test with it.
    testsock::SetNonBlocking(fd);
    std::string buf;
    for (;;) {
      TestRequest req;
      if (!readRequest(fd, buf, req)) break;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      Script s = handler_(req);
      std::string out = build(s);
      if (s.cutAt && *s.cutAt < out.size()) out.resize(*s.cutAt);
      if (!sendAll(fd, out)) break;
      if (s.then == Script::Then::Stall) {
        // Hold the connection open until the peer goes away or the server stops.
        while (waitFor(fd, POLLIN)) {
          char tmp[4096];
          if (::recv(fd, tmp, sizeof tmp, 0) <= 0) break;
        }
        break;
      }
      if (s.then == Script::Then::Reset) {
        linger lg{1, 0};
        testsock::SetOpt(fd, SOL_SOCKET, SO_LINGER, lg);
        break;
      }
      if (s.then == Script::Then::Close || !s.contentLength || !s.raw.empty()) break;
    }
    testsock::Close(fd);
  }

  Handler handler_;
  int listenFd_ = -1;
  testsock::Waker stop_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<TestRequest> requests_;
};

// A loopback port that nothing listens on (bound once, then released).
inline int ClosedPort() {
  int fd = testsock::Socket(AF_INET, SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  testsock::Close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vorta::testhttp
