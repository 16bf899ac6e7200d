#pragma once
// In-memory stand-ins for the tunnel's network side: a connection whose cloud end the test
// drives, a dialer that records every dial and hands out such connections (or scripted
// failures), and a log that can be waited on.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/logger.h"
#include "transport/tunnel_conn.h"

namespace vorta::transport::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 5s;  // upper bound of every wait; tests normally pass in ms

class FakeConn {
 public:
  // Cloud side.
  void Send(std::string payload) {
    std::lock_guard lk(mu_);
    in_.push_back({false, std::move(payload)});
    cv_.notify_all();
  }
  // The cloud ends the connection: the next read fails with text.
  void Break(std::string text = "websocket: closed by peer with code 1000") {
    std::lock_guard lk(mu_);
    in_.push_back({true, std::move(text)});
    cv_.notify_all();
  }
  void FailWrites(bool fail) {
    std::lock_guard lk(mu_);
    failWrites_ = fail;
  }
  // While set, writes block (until the connection is closed).
  void StallWrites(bool stall) {
    std::lock_guard lk(mu_);
    stalled_ = stall;
    cv_.notify_all();
  }
  std::vector<std::string> Written() {
    std::lock_guard lk(mu_);
    return written_;
  }
  bool WaitWritten(size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return written_.size() >= n; });
  }
  bool WaitClosed(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return closed_; });
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Agent side.
  Result<std::string> Read() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    if (closed_) return Error::New("use of closed network connection");
    auto m = std::move(in_.front());
    in_.pop_front();
    if (m.broken) {
      closed_ = true;
      cv_.notify_all();
      return Error::New(m.text);
    }
    return m.text;
  }
  Result<void> WriteText(std::string_view data) {
    std::unique_lock lk(mu_);
    // A cloud that stops reading: the write waits until the connection closes.
    cv_.wait(lk, [&] { return closed_ || !stalled_; });
    if (closed_) return Error::New("use of closed network connection");
    if (failWrites_) return Error::New("broken pipe");
    written_.emplace_back(data);
    cv_.notify_all();
    return {};
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  struct Msg {
    bool broken;
    std::string text;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> in_;
  std::vector<std::string> written_;
  bool closed_ = false;
  bool failWrites_ = false;
  bool stalled_ = false;
};

struct DialRecord {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  Clock::duration handshakeTimeout{};

  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<absent>";
  }
};

class FakeDialer {
 public:
  // What the next dials do; once the script is used up every dial succeeds.
  struct Outcome {
    bool ok = true;
    net::WsDialError err;
    bool blockUntilCanceled = false;
    std::function<void()> during;  // runs inside the dial, before it returns
  };
  void Script(std::vector<Outcome> outcomes) {
    std::lock_guard lk(mu_);
    script_.assign(outcomes.begin(), outcomes.end());
  }
  void FailAll(net::WsDialError err) {
    std::lock_guard lk(mu_);
    failAll_ = true;
    failAllWith_ = std::move(err);
  }
  void SucceedAgain() {
    std::lock_guard lk(mu_);
    failAll_ = false;
  }

  TunnelDialer Dialer() {
    return [this](const Ctx& ctx, const std::string& url, const net::WsDialOptions& o) -> TunnelDialResult {
      Outcome out;
      {
        std::lock_guard lk(mu_);
        dials_.push_back({url, o.Headers, o.HandshakeTimeout});
        if (!script_.empty()) {
          out = script_.front();
          script_.pop_front();
        } else if (failAll_) {
          out.ok = false;
          out.err = failAllWith_;
        }
        cv_.notify_all();
      }
      if (out.during) out.during();
      if (out.blockUntilCanceled) {
        ctx->Wait();
        return net::WsDialError{ctx->Err(), 0};
      }
      if (!out.ok) return out.err;
      auto conn = std::make_shared<FakeConn>();
      {
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        cv_.notify_all();
      }
      return std::unique_ptr<TunnelConn>(new Handle(conn));
    };
  }

  // The n-th connection handed out (0-based), once it exists.
  std::shared_ptr<FakeConn> Conn(size_t n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kWait, [&] { return conns_.size() > n; })) return nullptr;
    return conns_[n];
  }
  bool WaitDials(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return dials_.size() >= n; });
  }
  std::vector<DialRecord> Dials() {
    std::lock_guard lk(mu_);
    return dials_;
  }

 private:
  class Handle : public TunnelConn {
   public:
    explicit Handle(std::shared_ptr<FakeConn> c) : c_(std::move(c)) {}
    Result<std::string> Read() override { return c_->Read(); }
    Result<void> WriteText(std::span<const std::string_view> pieces) override {
      std::string joined;
      for (auto p : pieces) joined += p;
      return c_->WriteText(joined);
    }
    void Close() override { c_->Close(); }

   private:
    std::shared_ptr<FakeConn> c_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outcome> script_;
  bool failAll_ = false;
  net::WsDialError failAllWith_;
  std::vector<DialRecord> dials_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
};

// Log lines without their time stamp ("warn  message  k=v").
class LogCapture {
 public:
  std::shared_ptr<Logger> Make(std::string level = "debug") {
    return std::make_shared<Logger>(level, [this](std::string_view line) {
      std::string s(line);
      if (auto p = s.find("] "); p != std::string::npos) s.erase(0, p + 2);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      std::lock_guard lk(mu_);
      lines_.push_back(std::move(s));
      cv_.notify_all();
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  int Count(const std::string& part) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  // Waits until n lines contain part.
  bool Wait(const std::string& part, int n = 1, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      int c = 0;
      for (const auto& l : lines_) c += l.find(part) != std::string::npos;
      return c >= n;
    });
  }
  std::string Dump() {
    std::string all;
    for (const auto& l : Lines()) all += "  " + l + "\n";
    return all;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace vorta::transport::testing
