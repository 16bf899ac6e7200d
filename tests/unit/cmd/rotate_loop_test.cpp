/*
 * Checks the renewal of the session token: when rotateOnce asks the cloud for a new one, what it
 * writes back to the configuration file and what it hands to the tunnel. A test writes a
 * configuration pointing at a local HTTP server, runs one rotation against a fixed clock, then
 * looks at the requests, the file, the log and the recorded tunnel updates. The last test runs
 * rotateLoop in a thread and stops it through its context.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/atomic_file.h"
#include "cmd/rotate_loop.h"
#include "common/log_capture.h"
#include "common/test_http_server.h"
#include "config/config.h"

namespace vorta::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

const SysTime kNow = SysTime(std::chrono::seconds(1797214800));  // 2026-12-14T02:20:00Z

class RotateTest : public ::testing::Test {
 protected:
  // Process id and test name keep the directories of parallel runs apart; whatever a crashed run
  // with the same name left is removed first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vorta-rotate-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "vorta-egais.yaml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The base URL gets a trailing slash, yet the request is expected at "/rotate-egais-token" with
  // a single one, so joining must not double it. A failed ASSERT here leaves this helper only, not
  // the calling test.
  void writeConfig(const std::string& baseURL, const std::string& expiresAt) {
    config::Config c;
    c.session = {"old-token", "conn-1", "co-1", "030000000001", expiresAt};
    c.advanced.activation_url = baseURL + "/";
    c.advanced.tunnel_pool = {{"ws://127.0.0.1:1/ws/egais", "primary", 1}};
    ASSERT_TRUE(config::Save(path_, c).has_value());
  }

  // On failure this records the error and returns a default configuration, so the caller's checks
  // fail normally instead of dereferencing an empty result.
  config::Config load() {
    auto c = config::Load(path_);
    EXPECT_TRUE(c.has_value());
    return c.has_value() ? *c : config::Config{};
  }

  // The clock stands still at kNow, so the time left is exactly the offset a test adds to kNow
  // when it writes expires_at.
  RotateOptions opts() {
    RotateOptions o;
    o.now = [] { return kNow; };
    o.agentVersion = "0.6.0";
    o.callTimeout = 2s;
    return o;
  }

  // Stands in for the tunnel and records the calls it gets. The updater's functions hold a pointer
  // to this object, so it must outlive the rotation that uses them.
  struct Tunnel {
    std::vector<std::vector<config::TunnelPoolEntry>> pools;
    std::vector<std::string> tokens;
    SessionUpdater updater() {
      return {[this](const std::vector<config::TunnelPoolEntry>& p) { pools.push_back(p); },
              [this](const std::string& t) { tokens.push_back(t); }};
    }
  };

  fs::path dir_;
  std::string path_;
};

// The limit is inclusive: with 3601 s left nothing is sent, with 3600 s one request goes out. A
// token that expired five minutes ago is still offered for renewal.
TEST_F(RotateTest, RenewsOnlyWithinTheLastHour) {
  struct Case {
    std::chrono::seconds left;
    size_t requests;
  } cases[] = {{2h, 0}, {3601s, 0}, {3600s, 1}, {59min, 1}, {-5min, 1}};
  for (const auto& c : cases) {
    TestHttpServer cloud([](const TestRequest&) {
      // The refusal keeps the cases about timing alone, as no new token is stored.
      return Script::Reply(200, R"({"valid":false,"error":"nope"})");
    });
    writeConfig(cloud.URL(), FormatRFC3339(kNow + c.left));
    testing::LogCapture lines;
    Tunnel t;
    rotateOnce(Context::Background(), path_, t.updater(), *lines.logger(), opts());
    EXPECT_EQ(cloud.Requests().size(), c.requests) << c.left.count();
  }
}

TEST_F(RotateTest, SuccessStoresTokenAndReconnectsTheTunnel) {
  TestHttpServer cloud([](const TestRequest&) {
    // The answer carries a connection_id on purpose: the stored "conn-1" must survive it.
    return Script::Reply(200, R"({"valid":true,"token":"new-token","expires_at":"2027-01-01T00:00:00Z","connection_id":"ignored"})");
  });
  writeConfig(cloud.URL(), FormatRFC3339(kNow + 30min));
  testing::LogCapture lines;
  Tunnel t;
  rotateOnce(Context::Background(), path_, t.updater(), *lines.logger(), opts());

  auto reqs = cloud.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/rotate-egais-token");
  EXPECT_EQ(reqs[0].body, R"({"token":"old-token","agent_version":"0.6.0"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");

  auto c = load();
  EXPECT_EQ(c.session.token, "new-token");
  EXPECT_EQ(c.session.expires_at, "2027-01-01T00:00:00Z");
  EXPECT_EQ(c.session.connection_id, "conn-1");
  ASSERT_EQ(c.advanced.tunnel_pool.size(), 1u);  // no pool in the answer: the stored one stays
  EXPECT_EQ(c.advanced.tunnel_pool[0].url, "ws://127.0.0.1:1/ws/egais");
  EXPECT_TRUE(t.pools.empty());
  // Exactly one token update, and no pool update when the answer has no pool.
  EXPECT_EQ(t.tokens, std::vector<std::string>{"new-token"});
  EXPECT_NE(lines.text().find("сессионный токен обновлён  expires_at=2027-01-01T00:00:00Z"), std::string::npos);
}

// The second entry leaves out kind and weight and must still be accepted.
TEST_F(RotateTest, NewPoolReplacesTheStoredOneAndReachesTheTunnel) {
  TestHttpServer cloud([](const TestRequest&) {
    return Script::Reply(200, R"({"valid":true,"token":"t2","expires_at":"2027-01-01T00:00:00Z",
      "tunnel_pool":[{"url":"wss://a.example/ws/egais","kind":"primary","weight":3},{"url":"wss://b.example/ws/egais"}]})");
  });
  writeConfig(cloud.URL(), FormatRFC3339(kNow + 10min));
  testing::LogCapture lines;
  Tunnel t;
  rotateOnce(Context::Background(), path_, t.updater(), *lines.logger(), opts());
  auto c = load();
  ASSERT_EQ(c.advanced.tunnel_pool.size(), 2u);
  EXPECT_EQ(c.advanced.tunnel_pool[0], (config::TunnelPoolEntry{"wss://a.example/ws/egais", "primary", 3}));
  ASSERT_EQ(t.pools.size(), 1u);
  // The tunnel gets the same pool that was saved, in one call.
  EXPECT_EQ(t.pools[0], c.advanced.tunnel_pool);
  EXPECT_EQ(t.tokens, std::vector<std::string>{"t2"});
}

// Two kinds of failure share one log line: a failed call or unreadable answer fills err and leaves
// code empty, a refusal by the cloud fills code and leaves err empty.
TEST_F(RotateTest, FailuresWarnAndChangeNothing) {
  // Well-formed JSON with a token of 70,000 characters; the decode error expected for it therefore
  // comes from its length, not its syntax.
  std::string bigBody = R"({"valid":true,"token":")" + std::string(70000, 'x') + R"("})";
  struct Case {
    Script answer;
    std::string warning;
  } cases[] = {
      {Script::Reply(503, "busy\n"), "ротация не удалась  err=post /rotate-egais-token: HTTP 503: busy code=\n"},
      {Script::Reply(200, R"({"valid":false,"error":"token_revoked"})"), "ротация не удалась  err= code=token_revoked\n"},
      {Script::Reply(200, bigBody), "ротация не удалась  err=decode /rotate-egais-token: "},
      {Script::Reply(200, "<html>"), "ротация не удалась  err=decode /rotate-egais-token: "},
  };
  for (const auto& c : cases) {
    TestHttpServer cloud([&](const TestRequest&) { return c.answer; });
    writeConfig(cloud.URL(), FormatRFC3339(kNow + 10min));
    auto before = ReadFile(path_);
    testing::LogCapture lines;
    Tunnel t;
    rotateOnce(Context::Background(), path_, t.updater(), *lines.logger(), opts());
    EXPECT_NE(lines.text().find(c.warning), std::string::npos) << lines.text();
    // The file is compared byte for byte, so even a rewrite with equal settings but different
    // formatting would fail.
    EXPECT_EQ(*ReadFile(path_), *before);
    EXPECT_TRUE(t.tokens.empty());
  }
}

// Neither case has a server to talk to: an unparsable expires_at and a missing file both have to
// end in a warning before any renewal.
TEST_F(RotateTest, BadExpiryAndUnreadableFileWarn) {
  writeConfig("http://127.0.0.1:1", "next tuesday");
  testing::LogCapture lines;
  Tunnel t;
  rotateOnce(Context::Background(), path_, t.updater(), *lines.logger(), opts());
  EXPECT_NE(lines.text().find("ротация: неверный формат expires_at  value=next tuesday\n"), std::string::npos);

  testing::LogCapture missing;
  rotateOnce(Context::Background(), (dir_ / "absent.yaml").string(), t.updater(), *missing.logger(), opts());
  EXPECT_NE(missing.text().find("ротация: не удалось перечитать конфиг  err=read config "), std::string::npos);
}

TEST_F(RotateTest, LoopLooksEveryPeriodAndStopsWithTheContext) {
  std::atomic<int> calls{0};
  TestHttpServer cloud([&](const TestRequest&) {
    ++calls;
    return Script::Reply(200, R"({"valid":false,"error":"later"})");
  });
  // Already expired, and the cloud refuses each time, so the file never changes and each look at
  // it sends another request.
  writeConfig(cloud.URL(), FormatRFC3339(kNow - 1min));
  testing::LogCapture lines;
  Tunnel t;
  auto o = opts();
  o.every = 5ms;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, c = ctx] { rotateLoop(c, path_, t.updater(), *lines.logger(), o); });
  // The deadline bounds the wait, so a loop that makes no calls fails the count below instead of
  // hanging the test.
  auto deadline = Clock::now() + 10s;
  while (calls.load() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  auto stopAt = Clock::now();
  cancel();
  loop.join();
  EXPECT_GE(calls.load(), 3);
  // Measured from before cancel() to after join(), so it covers the wake-up and any call still
  // under way.
  EXPECT_LT(Clock::now() - stopAt, 1s);
}

}  // namespace
}  // namespace vorta::cmd
