/*
 * Builds a fresh directory and server for each test and tears them down again. The server looks up
 * the current handler at every request, so a test can change the answer between two calls to the
 * same client. client() opens the stores and wires them in; a test that needs other limits or no
 * server passes options() to New itself. One mutex guards the handler and the captured log lines,
 * because requests and log calls may come from other threads than the test's.
 */
#pragma once
// A marking cloud client on a scripted loopback server, with its queue and dead-letter stores in
// a fresh temporary directory, its log lines captured and its clocks in the test's hands.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/base64.h"
#include "chzcloud/client.h"
#include "common/test_http_server.h"
#include "docqueue/store.h"
#include "secrets/secrets.h"
#include "transport/logger.h"

namespace vorta::chzcloud::testing {

namespace fs = std::filesystem;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

// A 200 answer whose body stops half way: the headers promise more than comes.
inline Script cutAnswer() {
  // Sends 16 bytes of the promised 64 and then resets the connection. The JSON lacks its closing
  // brace too, so the piece cannot pass for a whole answer.
  Script s;
  s.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{\"ingested\":true";
  s.then = Script::Then::Reset;
  return s;
}

// Only the key varies, so a test can build the same opening again and compare its encoding with
// the body that was sent.
inline Vskrytie opening(const std::string& key) {
  Vskrytie v;
  v.companyId = "company-1";
  v.inn = "7700000000";
  v.fsrarId = "030000000001";
  v.printedSerial = "123 45678901";
  v.productId = "p-1";
  v.ean = "4600000000011";
  v.tareVolumeMl = 500;
  v.station = "bar-1";
  v.user = "Анна";
  v.openedAtUtc = "2026-01-02T10:00:00Z";
  v.idempotencyKey = key;
  return v;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart. Leftovers under the same name
    // are removed first, so a queue always starts empty.
    root_ = fs::temp_directory_path() / ("vorta-chzcloud-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    server_ = std::make_unique<TestHttpServer>([this](const TestRequest& r) {
      std::function<Script(const TestRequest&)> h;
      {
        std::lock_guard lk(mu_);
        // Copied under the lock and run outside it: a handler may take its time, or be replaced
        // meanwhile, without blocking answer() or log().
        h = handler_;
      }
      return h ? h(r) : Script::Reply(200, R"({"ingested":true,"verdict":"opened"})");
    });
  }
  void TearDown() override {
    // The server goes first, since its handler uses this fixture's members; only then is the
    // directory removed.
    server_.reset();
    std::error_code ec;
    // With an error code the removal does not throw, so a failed cleanup does not fail the test.
    fs::remove_all(root_, ec);
  }

  void answer(std::function<Script(const TestRequest&)> h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  void answerAlways(int status, std::string body = "") {
    answer([status, body](const TestRequest&) { return Script::Reply(status, body); });
  }

  std::string queueDir() const { return (root_ / "chz_push_queue").string(); }
  std::string deadDir() const { return (root_ / "chz_push_deadletter").string(); }

  std::shared_ptr<docqueue::Store> openStore(const std::string& dir) {
    docqueue::StoreOptions o;
    o.sync = false;
    o.reportLine = [this](std::string_view l) { log(l); };
    auto s = docqueue::NewStore(dir, o);
    EXPECT_FALSE(s.has_error()) << (s.has_error() ? s.error().Message() : "");
    // A store that does not open marks the test as failed and comes back as null.
    return s.has_error() ? nullptr : *s;
  }

  ClientOptions options() {
    ClientOptions o;
    o.queueTick = std::chrono::milliseconds(20);
    o.sendLimit = std::chrono::seconds(3);
    o.syncLimit = std::chrono::seconds(3);
    o.now = [] { return SysTime(std::chrono::seconds(1767348000)); };  // 2026-01-02T10:00:00Z
    // Reads the member at each call, so a test moves this clock by changing steady_, while the
    // wall clock above stands still.
    o.steadyNow = [this] { return steady_; };
    return o;
  }

  // A client on the test server (or baseURL), with both stores (or no dead letters).
  std::shared_ptr<Client> client(bool withDeadLetters = true, std::string baseURL = "") {
    // Each call opens the same directories again and replaces queue_ and dead_, so a second client
    // finds the items the first one left on disk.
    queue_ = openStore(queueDir());
    dead_ = withDeadLetters ? openStore(deadDir()) : nullptr;
    auto logger = std::make_shared<transport::Logger>("debug", [this](std::string_view l) { log(l); });
    // The trailing slash is deliberate input: tests expect request targets with a single leading
    // slash.
    return New(baseURL.empty() ? server_->URL() + "/" : baseURL, "s3cret", queue_, dead_, nullptr, logger, options());
  }

  void log(std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  std::string logText() {
    std::lock_guard lk(mu_);
    std::string all;
    // Joined as they came, with no separator added.
    for (const auto& l : lines_) all += l;
    return all;
  }
  int logCount(std::string_view needle) {
    std::lock_guard lk(mu_);
    int n = 0;
    // Counts lines, not hits: a line that holds the needle twice adds one.
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  // The ids of the items a store lists, in its order.
  static std::vector<std::string> ids(docqueue::Store& s) {
    std::vector<std::string> out;
    auto l = s.ListUndelivered();
    // A listing that fails gives an empty result, the same as a store with no items.
    if (l.has_value()) {
      for (const auto& e : *l) out.push_back(e.docType + "/" + e.docID);
    }
    return out;
  }

  // The JSON that a queued item's body carries.
  static std::string queuedJSON(const docqueue::CacheEntry& e) {
    auto raw = Base64Decode(e.bodyB64);
    // The body is undone in reverse: Base64 first, then the wrapping. Bad Base64 gives a marker
    // text, so a comparison fails visibly.
    return raw.has_value() ? secrets::Unwrap(*raw) : "<not base64>";
  }

  std::vector<TestRequest> posts(std::string_view path) {
    std::vector<TestRequest> out;
    for (auto& r : server_->Requests()) {
      // The whole target must match, so a request with a query string is not found by its path
      // alone.
      if (r.method == "POST" && r.target == path) out.push_back(r);
    }
    return out;
  }

  fs::path root_;
  std::unique_ptr<TestHttpServer> server_;
  std::shared_ptr<docqueue::Store> queue_;
  std::shared_ptr<docqueue::Store> dead_;
  Clock::time_point steady_ = Clock::time_point(std::chrono::hours(1000));
  std::mutex mu_;
  std::function<Script(const TestRequest&)> handler_;
  std::vector<std::string> lines_;
};

}  // namespace vorta::chzcloud::testing
