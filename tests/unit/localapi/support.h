#pragma once
// Doubles of the online check and the local module with scripted delays, a log capture, and
// calling a listener's handler without a network.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chz/codes.h"
#include "common/log_capture.h"
#include "lmchz/checker.h"
#include "localapi/server.h"
#include "transport/logger.h"

namespace vorta::localapi::testing {

using namespace std::chrono_literals;

// Waits `delay` (or, with hang, until the context ends) and gives the scripted answer; a check
// whose context ends first gives the context's error.
inline bool waitScripted(const Ctx& ctx, Clock::duration delay, bool hang) {
  if (hang) {
    ctx->Wait();
    return false;
  }
  return !ctx->WaitFor(delay);
}

class FakeOnline : public chz::CodesChecker {
 public:
  Clock::duration delay{};
  bool hang = false;
  std::optional<Error> fail;
  chz::CodesCheckResponse answer;
  std::atomic<int> calls{0};
  std::atomic<bool> sawCancel{false};

  Result<chz::CodesCheckResponse> CodesCheck(const Ctx& ctx, const std::vector<std::string>& codes,
                                             const std::string& fdn) override {
    ++calls;
    {
      std::lock_guard lk(mu_);
      lastCodes_ = codes;
      lastFDN_ = fdn;
    }
    if (!waitScripted(ctx, delay, hang)) {
      sawCancel = true;
      return ctx->Err();
    }
    if (fail) return *fail;
    return answer;
  }

  std::string lastFDN() {
    std::lock_guard lk(mu_);
    return lastFDN_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lastCodes_;
  std::string lastFDN_;
};

// The local module; as a SoldRegistry it records what was sold and returned.
class FakeModule : public lmchz::Checker, public lmchz::SoldRegistry {
 public:
  bool enabled = true;
  Clock::duration delay{};
  bool hang = false;
  std::optional<Error> fail;
  lmchz::OutCheckResult answer;
  std::optional<lmchz::CheckResult> byKI;
  std::optional<Error> soldFail;
  std::atomic<int> calls{0};

  bool Enabled() const override { return enabled; }

  Result<lmchz::OutCheckResult> OutCheck(const Ctx& ctx, const std::vector<std::string>&) override {
    ++calls;
    if (!waitScripted(ctx, delay, hang)) return ctx->Err();
    if (fail) return *fail;
    return answer;
  }

  Result<lmchz::CheckResult> CheckByKI(const Ctx&, const std::string& code) override {
    ++calls;
    lastKI = code;
    if (fail) return *fail;
    return *byKI;
  }

  Result<void> Sell(const Ctx&, const std::vector<std::string>& codes) override { return record("sell", codes); }
  Result<void> Return(const Ctx&, const std::vector<std::string>& codes) override { return record("return", codes); }

  std::vector<std::pair<std::string, std::vector<std::string>>> registered() {
    std::lock_guard lk(mu_);
    return registered_;
  }

  std::string lastKI;

 private:
  Result<void> record(const char* op, const std::vector<std::string>& codes) {
    std::lock_guard lk(mu_);
    registered_.emplace_back(op, codes);
    if (soldFail) return *soldFail;
    return {};
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<std::string>>> registered_;
};

// A module that can only check (it offers no sold register).
class CheckOnlyModule : public lmchz::Checker {
 public:
  bool Enabled() const override { return true; }
  Result<lmchz::OutCheckResult> OutCheck(const Ctx&, const std::vector<std::string>&) override { return {}; }
  Result<lmchz::CheckResult> CheckByKI(const Ctx&, const std::string&) override { return lmchz::CheckResult{}; }
};

using ::vorta::testing::LogCapture;

// A request as the server hands it to the router; headers are given as sent.
inline Request request(std::string method, std::string path, std::string body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  r.body = std::move(body);
  r.ctx = Context::Background();
  r.rawHead = r.method + " " + r.target + " HTTP/1.1\r\n";
  for (const auto& [n, v] : headers) {
    r.rawHead += n + ": " + v + "\r\n";
    r.headers.push_back({n, v});
  }
  r.rawHead += "\r\n";
  return r;
}

// What the listener for `bind` answers to the request.
inline Response call(const Server& s, std::string_view bind, const Request& r) {
  net::Dispatch d = s.handlerForBind(bind)(r);
  if (!d.handler) return d.answer;
  Response w;
  d.handler(r, w);
  return w;
}

inline Response call(const Server& s, const Request& r) { return call(s, "127.0.0.1:8765", r); }

}  // namespace vorta::localapi::testing
