/*
 * Lets a test look at what the code under test signed, logged or left on disk. FakeCSP and
 * LogLines append under a mutex and hand out copies, so they can be read while another thread
 * still adds entries. A logger made by LogLines writes back into that object and must not be used
 * after it is gone. A TempDir removes its directory with all its contents when it leaves scope.
 */
#pragma once
// Test doubles of the marking tests: a signer that records what it signs, a temporary
// directory, and a logger whose lines can be read back.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "chz/csp.h"
#include "common/test_env.h"
#include "transport/logger.h"

namespace vorta::chz::fakes {

// The tests' fixed present: 2026-12-14T02:20:00Z.
inline const SysTime kNow = SysTime(std::chrono::seconds(1797214800));

class TempDir {
 public:
  TempDir() {
    path_ = testutil::MakeTempDir("vorta-chz-test-");
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string str() const { return path_.string(); }
  // Top level only, in no particular order.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  std::filesystem::path path_;
};

// Signs "SIG(<data>)" unless told otherwise; remembers every call.
class FakeCSP : public CSP {
 public:
  struct Call {
    std::string store;
    std::string thumbprint;
    std::string data;
    bool detached;
  };
  // Set it before the signer is in use, since it is read without the lock.
  std::function<Result<std::string>(const Call&)> sign;

  Result<std::vector<Cert>> ListCerts(const Ctx&) override { return std::vector<Cert>{}; }
  Result<std::string> SignDetached(const Ctx&, const std::string& store, const std::string& thumbprint,
                                   const std::string& data) override {
    return record({store, thumbprint, data, true});
  }
  Result<std::string> SignPKCS7(const Ctx&, const std::string& store, const std::string& thumbprint,
                                const std::string& data) override {
    return record({store, thumbprint, data, false});
  }
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  // Stores the call before answering, so a signature that is made to fail is still counted.
  Result<std::string> record(const Call& c) {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(c);
    }
    // The lock is already released here, so the callback may itself use calls().
    if (sign) return sign(c);
    return "SIG(" + c.data + ")";
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// A logger at debug level whose lines (without the time stamp) are kept.
class LogLines {
 public:
  std::shared_ptr<const transport::Logger> logger() {
    return std::make_shared<transport::Logger>("debug", [this](std::string_view line) {
      std::lock_guard lk(mu_);
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      // Cuts up to and including the first "] ". A line without it is kept whole.
      auto close = l.find("] ");
      lines_.push_back(close == std::string::npos ? l : l.substr(close + 2));
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string all() const {
    std::string out;
    // Takes its copy through lines(); locking here as well would block on the same mutex.
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vorta::chz::fakes
