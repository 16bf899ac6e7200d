// The bearer half of the marking service: settings, status, Refresh, the refresh loop with its
// back-off, and the bearer writer of a running agent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/atomic_file.h"
#include "chz/config_io.h"
#include "chz/service.h"
#include "common/test_http_server.h"
#include "fakes.h"
#include "net/http_client.h"
#include "platform/machine_identity.h"

namespace vorta::chz {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

using fakes::kNow;
// The text form of fakes::kNow. Expiries in this file are offsets from it, so kNow + 10h reads
// 2026-12-14T12:20:00Z.
const std::string kNowText = "2026-12-14T02:20:00Z";

// A True API that signs everyone in, or refuses with a status, as told.
class CountingTrueAPI {
 public:
  // Atomic because test code changes it while the server's handler reads it. Any value but 200
  // makes every request, key or sign-in, answer with that status and an HTML body.
  std::atomic<int> status{200};
  // Counts only the answers that hand out a token; key requests and refusals return before the
  // increment. The count goes into the token, so the first bearer is "secret-bearer-1".
  std::atomic<int> signIns{0};

  std::string base() const { return server_.URL() + "/api/v3/true-api"; }

 private:
  // Declared after the two atomics it reads, so it is built last and destroyed first and its
  // handler never touches a dead counter. A target that does not end in /auth/key is taken for the
  // sign-in.
  TestHttpServer server_{[this](const TestRequest& r) {
    if (status != 200) return Script::Reply(status, "<html>down</html>");
    if (r.target.ends_with("/auth/key")) return Script::Reply(200, R"({"uuid":"u","data":"d"})");
    ++signIns;
    return Script::Reply(200, R"({"token":"secret-bearer-)" + std::to_string(signIns) + R"("})");
  }};
};

// Holds no bearer and no expiry, so a loop that reads this block finds a refresh due. An empty
// base gives a block that is enabled but not configured.
config::Chestnyznak enabledBlock(const std::string& base) {
  config::Chestnyznak c;
  c.enabled = true;
  c.base_url = base;
  c.cert_thumbprint = "ABCDEF";
  c.inn = "7701234567";
  return c;
}

class ServiceTest : public ::testing::Test {
 protected:
  // The service logs into this fixture and persists into it through a captured this, so it must
  // not outlive the test. A caller's own clock is kept; otherwise time stands still at kNow.
  std::unique_ptr<Service> newService(ServiceOptions opts = {}) {
    if (!opts.now) opts.now = [] { return kNow; };
    auto svc = std::make_unique<Service>(std::make_shared<net::HttpClient>(), csp, std::move(opts));
    svc->Logger = log.logger();
    svc->PersistFn = [this](const Snapshot& s) -> Result<void> {
      std::lock_guard lk(mu);
      persisted.push_back(s);
      return {};
    };
    return svc;
  }
  // Gives a copy taken under the lock, so a caller can index it freely. The copy does not grow:
  // fetch it again after another Refresh.
  std::vector<Snapshot> snapshots() {
    std::lock_guard lk(mu);
    return persisted;
  }

  CountingTrueAPI op;
  std::shared_ptr<fakes::FakeCSP> csp = std::make_shared<fakes::FakeCSP>();
  fakes::LogLines log;
  std::mutex mu;
  std::vector<Snapshot> persisted;
};

TEST_F(ServiceTest, SettingsStatusAndHealth) {
  auto svc = newService();
  // A service that was never loaded reports the enabled flag alone; the empty fields are left out
  // of the JSON.
  EXPECT_EQ(StatusJSON(svc->status()), R"({"enabled":false})");
  EXPECT_FALSE(svc->HealthFields().Enabled);
  EXPECT_EQ(svc->HealthFields().BearerValidUntil, "");

  config::Chestnyznak c = enabledBlock("https://t.example/api/v3/true-api");
  c.bearer = "b";
  // Given with an offset on purpose: 05:20 at +03:00 is 02:20 UTC, and the status below must show
  // it in UTC, which equals kNowText.
  c.bearer_expires_at = "2026-12-14T05:20:00+03:00";
  c.last_refresh_at = "2026-12-13T19:00:00Z";
  c.last_error = "old failure";
  svc->LoadFromConfig(c);
  svc->SetOstatkiStale(true);
  EXPECT_EQ(StatusJSON(svc->status()),
            R"({"enabled":true,"inn":"7701234567","cert_thumbprint":"ABCDEF","base_url":"https://t.example/api/v3/true-api",)"
            R"("bearer_valid_until":"2026-12-14T02:20:00Z","last_refresh_at":"2026-12-13T19:00:00Z",)"
            R"("last_error":"old failure","ostatki_stale":true})");
  EXPECT_TRUE(svc->HealthFields().Enabled);
  EXPECT_EQ(svc->HealthFields().BearerValidUntil, kNowText);

  // Times that are empty or do not parse keep what is held; the rest follows the block.
  c.bearer_expires_at = "tomorrow";
  c.last_refresh_at = "";
  c.last_error = "";
  c.enabled = false;
  svc->LoadFromConfig(c);
  Status st = svc->status();
  EXPECT_EQ(st.BearerValidUntil, kNowText);
  EXPECT_EQ(st.LastRefreshAt, "2026-12-13T19:00:00Z");
  EXPECT_EQ(st.LastError, "");
  EXPECT_FALSE(st.Enabled);
}

// The enabled flag is tested before the settings, so an unloaded service reports that it is not
// activated although its thumbprint and base_url are empty too.
TEST_F(ServiceTest, RefreshNeedsAnEnabledAndConfiguredService) {
  auto svc = newService();
  auto r = svc->Refresh(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "чз: служба не активирована");

  // The thumbprint is set here, so the empty base_url alone causes the second error.
  config::Chestnyznak c = enabledBlock("");
  svc->LoadFromConfig(c);
  r = svc->Refresh(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "чз: не настроен thumbprint или base_url");
  // Neither refusal signs in or persists, unlike a sign-in that fails, whose error is persisted
  // (see the next test).
  EXPECT_TRUE(snapshots().empty());
  EXPECT_TRUE(csp->calls().empty());
}

TEST_F(ServiceTest, RefreshKeepsAndPersistsTheResult) {
  auto svc = newService();
  svc->LoadFromConfig(enabledBlock(op.base()));
  ASSERT_TRUE(svc->Refresh(Context::Background()));
  // An empty store code asks for the user's store.
  EXPECT_EQ(csp->calls().at(0).store, "u");
  auto snaps = snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Bearer, "secret-bearer-1");
  // The token answer carries no expiry, so the service sets one itself: ten hours from its own
  // clock.
  EXPECT_EQ(snaps[0].BearerExpiresAt, kNow + 10h);
  EXPECT_EQ(snaps[0].LastRefreshAt, kNow);
  EXPECT_EQ(snaps[0].LastError, "");
  EXPECT_EQ(svc->HealthFields().BearerValidUntil, "2026-12-14T12:20:00Z");
  EXPECT_THAT(log.lines(), ElementsAre("info  чз: bearer обновлён  expires_at=2026-12-14T12:20:00Z"));

  // A failure keeps the bearer and its expiry, records the error and persists that too.
  op.status = 503;
  // The 503 already meets the key request, which is why the recorded error starts with auth/key.
  // The text also holds the status and the answer's body.
  auto r = svc->Refresh(Context::Background());
  ASSERT_FALSE(r);
  snaps = snapshots();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[1].Bearer, "secret-bearer-1");
  EXPECT_EQ(snaps[1].BearerExpiresAt, kNow + 10h);
  EXPECT_EQ(snaps[1].LastError, "auth/key: status 503: <html>down</html>");
  EXPECT_EQ(svc->status().LastError, snaps[1].LastError);

  // A failing persistence is logged and changes nothing else.
  svc->PersistFn = [](const Snapshot&) -> Result<void> { return Error::New("disk full"); };
  op.status = 200;
  // Refresh still reports success when PersistFn fails, since the new bearer is held in memory;
  // the warning in the log is the only trace.
  ASSERT_TRUE(svc->Refresh(Context::Background()));
  EXPECT_THAT(log.all(), HasSubstr("warn  чз: persist failed  err=disk full\n"));
  // Looks through all lines logged so far, from the success, the failure and the failed
  // persistence: no bearer may show up in the log.
  EXPECT_THAT(log.all(), Not(HasSubstr("secret-bearer")));
}

// Runs the loop until `passes` configuration reads have happened, then stops it.
void runPasses(Service& svc, int passes, std::function<std::optional<config::Chestnyznak>(int)> block) {
  std::mutex m;
  std::condition_variable cv;
  int reads = 0;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] {
    svc.RunRefreshLoop(ctx, [&]() -> std::optional<config::Chestnyznak> {
      // Holds m while block runs, so block sees pass numbers from 0 in order. The read is counted
      // before the loop acts on it, so a waiter knows that passes 0 to N-2 are finished but not
      // the last one; callers ask for one pass more than they check.
      std::unique_lock lk(m);
      auto b = block(reads);
      ++reads;
      cv.notify_all();
      return b;
    });
  });
  {
    // The lock is dropped at the end of this scope. Held through join(), it would deadlock with a
    // loop thread that is waiting for m to do its next read.
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return reads >= passes; }));
  }
  cancel();
  // The loop's callback refers to m, cv and reads on this stack frame, so the thread has to end
  // before the function returns.
  loop.join();
}

// With the clock at 02:20:00 the limit lies at 02:50:00: an expiry at that second is due, one
// second later is not. A missing bearer is due even if the stored expiry is hours away, and a
// missing expiry is due even with a bearer.
TEST_F(ServiceTest, RefreshIsDueAtThirtyMinutesLeft) {
  struct Case {
    const char* name;
    bool enabled;
    std::string bearer;
    std::string expiresAt;
    bool due;
  } cases[] = {
      {"30 minutes and a second left", true, "b", "2026-12-14T02:50:01Z", false},
      {"exactly 30 minutes left", true, "b", "2026-12-14T02:50:00Z", true},
      {"expired", true, "b", "2026-12-14T01:00:00Z", true},
      {"a bearer without an expiry", true, "b", "", true},
      {"no bearer", true, "", "2026-12-14T09:00:00Z", true},
      {"disabled, whatever the bearer's age", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all cases, so its count starts again for each.
    op.signIns = 0;
    auto svc = newService({.refreshTick = 1ms});
    config::Chestnyznak block = enabledBlock(op.base());
    block.enabled = c.enabled;
    block.bearer = c.bearer;
    block.bearer_expires_at = c.expiresAt;
    // The block comes once; later passes find the file unreadable and keep what is held, so a
    // fresh bearer is not due again.
    runPasses(*svc, 4, [&](int pass) { return pass == 0 ? std::optional(block) : std::nullopt; });
    // Exactly one sign-in when due: the first success is valid for ten hours, so the passes after
    // it have nothing to do.
    EXPECT_EQ(op.signIns.load(), c.due ? 1 : 0);
  }
}

// The delays trace as 5, 10, 20, then 40 capped to 30, and 30 again for passes 0, 2, 3, 4 and 5.
// Pass 6 succeeds and resets, so pass 7 waits 5ms.
TEST_F(ServiceTest, FailuresBackOffAndOnlySuccessResetsTheDelay) {
  op.status = 500;
  auto svc = newService({.refreshTick = 1ms, .retryFirst = 5ms, .retryMax = 30ms});
  config::Chestnyznak block = enabledBlock(op.base());
  config::Chestnyznak idle = block;
  idle.enabled = false;
  // Passes: a failure, a pass with nothing due (the delay stays doubled), four failures, a
  // success, a failure.
  runPasses(*svc, 9, [&](int pass) {
    if (pass == 1) return idle;
    // Set inside the read, before the same pass signs in, so the new status applies to this pass.
    // The block carries no bearer, so pass 7 is due again in spite of the success in pass 6.
    if (pass == 6) op.status = 200;
    if (pass == 7) op.status = 500;
    return block;
  });
  std::vector<std::string> delays;
  for (const auto& line : log.lines()) {
    if (line.find("warn  чз: обновление bearer не удалось — повтор  err=auth/key: status 500: <html>down</html> in=") == 0) {
      // Takes what follows the last equals sign, as the line holds an earlier one in err=.
      delays.push_back(line.substr(line.rfind('=') + 1));
    }
  }
  // At least six and not exactly six: the ninth pass may log one more failure before the loop is
  // stopped.
  ASSERT_GE(delays.size(), 6u) << log.all();
  EXPECT_THAT(std::vector<std::string>(delays.begin(), delays.begin() + 6),
              ElementsAre("5ms", "10ms", "20ms", "30ms", "30ms", "5ms"));
  EXPECT_THAT(log.all(), HasSubstr("info  чз: bearer обновлён"));
}

TEST_F(ServiceTest, TheLoopStopsWithItsContextDuringAWait) {
  op.status = 500;
  auto svc = newService({.retryFirst = 1h});
  svc->LoadFromConfig(enabledBlock(op.base()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A null reader makes the loop work with the block loaded above.
  std::thread loop([&, ctx = ctx] { svc->RunRefreshLoop(ctx, nullptr); });
  while (log.lines().empty()) std::this_thread::sleep_for(1ms);
  // The failure is logged by now, so the loop faces a retry wait of an hour. Only a wait that
  // cancel() interrupts lets join() return within a second.
  auto t0 = Clock::now();
  cancel();
  loop.join();
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_THAT(log.lines().at(0), HasSubstr(" in=1h0m0s"));
}

class BearerWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg;
    config::applyDefaults(cfg);
    cfg.session.token = "session";
    cfg.chestnyznak = enabledBlock("https://t.example");
    // This time and cdn_hosts are stored up front so that the tests can see whether a write leaves
    // them alone.
    cfg.chestnyznak.last_refresh_at = "2026-01-01T00:00:00Z";
    cfg.chestnyznak.cdn_hosts = {"https://cdn1.example"};
    ASSERT_TRUE(config::Save(path, cfg));
  }
  // Reads the file anew on each call, so it shows what was really saved. A failed load marks the
  // test as failed and gives an empty block.
  config::Chestnyznak stored() {
    auto cfg = config::Load(path);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? cfg->chestnyznak : config::Chestnyznak{};
  }

  // First member, so it is in force before SetUp saves the file and until the other members are
  // gone.
  platform::ScopedMachineIdentityForTesting machine_{"chz-service-test"};
  fakes::TempDir dir;
  std::string path = (dir / "vorta-egais.yaml").string();
  fakes::LogLines log;
};

TEST_F(BearerWriterTest, WritesTheBearerStateOnly) {
  auto write = NewBearerWriter(path, log.logger());
  ASSERT_TRUE(write(Snapshot{"the-bearer", kNow, SysTime{}, "some error"}));
  config::Chestnyznak c = stored();
  EXPECT_EQ(c.bearer, "the-bearer");
  EXPECT_EQ(c.bearer_expires_at, kNowText);
  EXPECT_EQ(c.last_refresh_at, "2026-01-01T00:00:00Z");  // a zero time leaves it
  EXPECT_EQ(c.last_error, "some error");
  EXPECT_EQ(c.cdn_hosts, std::vector<std::string>{"https://cdn1.example"});
  // Stored wrapped, never in clear.
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, Not(HasSubstr("the-bearer")));
  EXPECT_THAT(*text, HasSubstr("bearer: enc:v1:"));

  // An empty bearer and a zero expiry do clear the stored values, while a zero refresh time, as in
  // the first write, leaves the old one.
  ASSERT_TRUE(write(Snapshot{"", SysTime{}, kNow, ""}));
  c = stored();
  EXPECT_EQ(c.bearer, "");
  EXPECT_EQ(c.bearer_expires_at, "");
  EXPECT_EQ(c.last_refresh_at, kNowText);
  EXPECT_EQ(c.last_error, "");

  // The directory does not exist, so the writer fails at reading the config; it both logs that and
  // returns the error.
  auto broken = NewBearerWriter((dir / "missing" / "x.yaml").string(), log.logger());
  auto r = broken(Snapshot{"b", kNow, kNow, ""});
  ASSERT_FALSE(r);
  EXPECT_THAT(log.all(), HasSubstr("warn  чз: persist save failed  err=read config "));
}

// A failed refresh of a running agent: the file holds the error and still the old expiry, and
// the next pass reads the file back.
TEST_F(BearerWriterTest, AFailedRefreshInTheFile) {
  CountingTrueAPI op;
  auto cfg = config::Load(path);
  cfg->chestnyznak.base_url = op.base();
  cfg->chestnyznak.bearer = "old";
  cfg->chestnyznak.bearer_expires_at = "2026-12-14T02:30:00Z";
  ASSERT_TRUE(config::Save(path, *cfg));

  op.status = 500;
  // The service gets no HTTP client, yet the refresh below reaches the server and returns its 500,
  // so a null client is allowed here.
  Service svc(nullptr, std::make_shared<fakes::FakeCSP>(), {.now = [] { return kNow; }});
  svc.PersistFn = NewBearerWriter(path, log.logger());
  // ChestnyznakFromFile gives a reader; the second call reads the file and yields the block, if
  // there is one.
  svc.LoadFromConfig(*ChestnyznakFromFile(path)());
  ASSERT_FALSE(svc.Refresh(Context::Background()));
  config::Chestnyznak c = stored();
  EXPECT_EQ(c.last_error, "auth/key: status 500: <html>down</html>");
  EXPECT_EQ(c.bearer_expires_at, "2026-12-14T02:30:00Z");
  EXPECT_EQ(c.bearer, "old");

  // A missing file gives an empty optional and no default block, which the loop takes as "keep
  // what is held".
  EXPECT_FALSE(ChestnyznakFromFile((dir / "nothing.yaml").string())());
}

}  // namespace
}  // namespace vorta::chz
