// The CertTK (minted with the certificate or pulled from the cloud, its loop's waits) and the
// CDN hosts (the information answer's shapes, the health-checked order, their persistence).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "chz/cdn.h"
#include "chz/certtk.h"
#include "chz/service.h"
#include "common/test_http_server.h"
#include "fakes.h"
#include "net/http_client.h"

namespace vorta::chz {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

using fakes::kNow;

// Runs a real Service against a fake signer, a local HTTP server and a clock fixed at kNow.
// Services are locals of the tests, so they are gone before the fixture members that their
// callbacks point to.
class MarkingTest : public ::testing::Test {
 protected:
  std::unique_ptr<Service> newService(ServiceOptions opts = {}) {
    // Set after the caller's options arrive, so a test cannot replace the clock through opts.
    // Expiry times can then be compared exactly, as kNow plus the lifetime.
    opts.now = [] { return kNow; };
    auto svc = std::make_unique<Service>(std::make_shared<net::HttpClient>(), csp, std::move(opts));
    svc->Logger = log.logger();
    // Each persist call is appended, so the size of the list tells whether an operation stored
    // anything. The mutex covers calls that come from a thread other than the test's.
    svc->MarkingPersistFn = [this](const MarkingSnapshot& s) -> Result<void> {
      std::lock_guard lk(mu);
      persisted.push_back(s);
      return {};
    };
    config::Chestnyznak c;
    c.enabled = true;
    c.cert_thumbprint = "ABCDEF";
    c.inn = "7701234567";
    c.bearer = "bearer-now";
    c.bearer_expires_at = "2026-12-14T12:20:00Z";
    c.base_url = "https://t.example/api/v3/true-api";
    svc->LoadFromConfig(c);
    // The extra slash checks the joining of the address: the request must still go to
    // /api/v3/true-api/..., without a double slash.
    svc->SetMarkingConfig(MarkingConfig{.PermissiveURL = permissive.URL() + "/"});
    return svc;
  }
  std::vector<MarkingSnapshot> snapshots() {
    std::lock_guard lk(mu);
    return persisted;
  }

  std::mutex mu;
  std::vector<MarkingSnapshot> persisted;
  std::string permissiveAnswer = R"({"access_token":"tk-1","id_token":"i","expires_in":36000,"token_type":"Bearer"})";
  int permissiveStatus = 200;
  // The handler reads the status and the answer at each request, so a test changes the next reply
  // by assigning them. Both are declared above the server and therefore outlive it.
  TestHttpServer permissive{[this](const TestRequest&) { return Script::Reply(permissiveStatus, permissiveAnswer); }};
  std::shared_ptr<fakes::FakeCSP> csp = std::make_shared<fakes::FakeCSP>();
  fakes::LogLines log;
};

TEST_F(MarkingTest, MintSignsANonceStoresPersistsAndUploads) {
  auto svc = newService();
  std::vector<CertTKSnapshot> pushed;
  svc->PushCertTKFn = [&](const CertTKSnapshot& s) { pushed.push_back(s); };
  ASSERT_TRUE(svc->MintCertTK(Context::Background()));

  auto sent = permissive.Requests().at(0);
  EXPECT_EQ(sent.target, "/api/v3/true-api/auth/permissive-access");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  // The signature travels as base64 inside the JSON body, so it is decoded before its length is
  // checked.
  auto data = Base64Decode(nlohmann::json::parse(sent.body)["data"].get<std::string>());
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 4u + 32u + 1u);  // "SIG(" nonce ")"
  EXPECT_FALSE(csp->calls().at(0).detached);
  // newService names no certificate store, so "u" is what the signer gets without one.
  EXPECT_EQ(csp->calls().at(0).store, "u");

  auto snaps = snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].CertTK, "tk-1");
  // The lifetime is in seconds from the service's clock: 36000 s is 10 h, which takes 02:20 to the
  // 12:20 seen in the log line below.
  EXPECT_EQ(snaps[0].CertTKExpiresAt, kNow + 10h);
  EXPECT_EQ(snaps[0].CertTKLastMintAt, kNow);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].INN, "7701234567");
  EXPECT_EQ(pushed[0].AccessToken, "tk-1");
  EXPECT_EQ(pushed[0].ReadBearer, "bearer-now");
  // This is the expiry of the bearer from the config, 12:20, and not that of the new CertTK. In
  // this fixture the two happen to be equal.
  EXPECT_EQ(pushed[0].BearerExpiresAt, kNow + 10h);
  // Matches the whole log, so one mint writes exactly one line. The line shows the expiry but not
  // the token.
  EXPECT_THAT(log.lines(), ElementsAre("info  чз: CertTK выпущен (permissive-access)  expires_at=2026-12-14T12:20:00Z"));

  // A second nonce is a fresh one.
  ASSERT_TRUE(svc->MintCertTK(Context::Background()));
  EXPECT_NE(csp->calls().at(0).data, csp->calls().at(1).data);
}

TEST_F(MarkingTest, PermissiveAccessFailuresKeepTheOldToken) {
  auto svc = newService();
  ASSERT_TRUE(svc->MintCertTK(Context::Background()));
  struct Case {
    int status;
    std::string body;
    // A long body is cut to 200 characters and an ellipsis: the 6 of "<html>" and 194 of the 300
    // x's. The short bodies appear whole.
    std::string message;
  } cases[] = {
      {500, "<html>" + std::string(300, 'x'), "permissive-access: status 500: <html>" + std::string(194, 'x') + "…"},
      {200, "not json", "permissive-access: parse: invalid JSON (body: not json)"},
      {200, R"({"access_token":5})", "permissive-access: parse: cannot unmarshal number into access_token"},
      {200, R"({"access_token":""})", R"(permissive-access: пустой access_token: {"access_token":""})"},
  };
  for (const auto& c : cases) {
    permissiveStatus = c.status;
    permissiveAnswer = c.body;
    auto r = svc->MintCertTK(Context::Background());
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.message));
  }
  // The one snapshot is from the mint at the top. None of the four failures called the persist
  // function, so a bad answer cannot overwrite a stored token.
  EXPECT_EQ(snapshots().size(), 1u);

  // No lifetime given: a zero expiry.
  permissiveStatus = 200;
  permissiveAnswer = R"({"access_token":"tk-2"})";
  ASSERT_TRUE(svc->MintCertTK(Context::Background()));
  // The token is accepted even so; the zero time stands for an unknown expiry, not for a token
  // that has run out.
  EXPECT_EQ(snapshots().back().CertTKExpiresAt, SysTime{});
}

TEST_F(MarkingTest, RelayModePullsFromTheCloud) {
  auto svc = newService();
  // The mode is matched without regard to letter case or outer spaces, so " Relay " selects the
  // relay.
  svc->SetMarkingConfig(MarkingConfig{.Mode = " Relay ", .CertTK = "held", .CertTKExpiry = kNow + 1h});
  // Without a pull function the refresh fails and does not fall back to minting, although the
  // signer and the permissive server are both at hand.
  auto r = svc->refreshCertTK(Context::Background());
  EXPECT_EQ(r.error().Message(), "чз RELAY: нет источника CertTK (CloudPullCertTK не настроен)");

  auto pullFails = [&](CloudCertTK pulled) {
    // pulled is captured by value because the function stays installed in the service after this
    // helper returns.
    svc->CloudPullCertTK = [pulled](const Ctx&) -> Result<CloudCertTK> { return pulled; };
    return svc->refreshCertTK(Context::Background()).error().Message();
  };
  EXPECT_EQ(pullFails({.Token = "", .Expiry = kNow + 1h}), "чз RELAY: облако вернуло пустой CertTK");
  EXPECT_EQ(pullFails({.Token = "old", .Expiry = kNow - 1h, .Expired = true}),
            "чз RELAY: облако отдаёт просроченный CertTK — пропускаю установку");
  svc->CloudPullCertTK = [](const Ctx&) -> Result<CloudCertTK> { return Error::New("cloud: 503"); };
  EXPECT_EQ(svc->refreshCertTK(Context::Background()).error().Message(), "cloud: 503");
  EXPECT_TRUE(snapshots().empty());
  // Across all the failures above nothing was persisted and the permissive server was not
  // contacted.
  EXPECT_TRUE(permissive.Requests().empty());

  svc->CloudPullCertTK = [](const Ctx&) -> Result<CloudCertTK> { return CloudCertTK{"pulled", kNow + 2h, false}; };
  ASSERT_TRUE(svc->refreshCertTK(Context::Background()));
  EXPECT_EQ(snapshots().back().CertTK, "pulled");
  // A pulled token sets the mint time as well, though nothing was signed here.
  EXPECT_EQ(snapshots().back().CertTKLastMintAt, kNow);
  EXPECT_THAT(log.all(), HasSubstr("info  чз: CertTK получен из облака (relay)  expires_at=2026-12-14T04:20:00Z"));
}

TEST_F(MarkingTest, TheLoopsWaits) {
  struct Case {
    const char* name;
    std::string answer;
    Clock::duration interval;
    // The wait is the smaller of the interval and 80% of the token's life, with a floor of 60 s.
    // For 3000 s that is 2400 s, or 40 min, which is less than the hour; for 36000 s it is 8 h, so
    // the interval wins. An interval of zero counts as one hour.
    Clock::duration wait;
  } cases[] = {
      {"a long-lived token: the interval", R"({"access_token":"t","expires_in":36000})", 1h, 1h},
      {"a short-lived token: 80% of its life", R"({"access_token":"t","expires_in":3000})", 1h, 40min},
      {"no lifetime: a minute", R"({"access_token":"t"})", 1h, 60s},
      {"a failed mint: a minute", R"({})", 1h, 60s},
      {"an interval below the floor", R"({"access_token":"t","expires_in":36000})", 30s, 60s},
      {"no interval: an hour", R"({"access_token":"t","expires_in":36000})", 0s, 1h},
  };
  for (const auto& c : cases) {
    permissiveAnswer = c.answer;
    std::vector<Clock::duration> waits;
    ServiceOptions opts;
    // Returning the wait unchanged takes out the randomness, so exact values can be compared.
    opts.jitter = [](Clock::duration d) { return d; };
    // Returning true ends the loop. The first wait lets it go round again and the second stops it,
    // so each case makes two passes without really sleeping.
    opts.wait = [&](const Ctx&, Clock::duration d) {
      waits.push_back(d);
      return waits.size() == 2;
    };
    auto svc = newService(opts);
    svc->RunCertTKLoop(Context::Background(), c.interval);
    EXPECT_THAT(waits, ElementsAre(c.wait, c.wait)) << c.name;
    // This holds for the failing case too, because the nonce is signed before the answer that gets
    // refused.
    EXPECT_EQ(csp->calls().size(), 2u) << c.name;  // every pass mints
    // A new signer starts the next case's count at zero; the next newService call picks it up.
    csp = std::make_shared<fakes::FakeCSP>();
  }
  EXPECT_THAT(log.all(), HasSubstr("warn  чз: обновление CertTK не удалось  err=permissive-access: пустой access_token"));
}

TEST(CDNInfoTest, AnswerShapes) {
  struct Case {
    const char* body;
    std::vector<std::string> hosts;
  } cases[] = {
      {R"({"hosts":[{"url":"a.example/"},{"address":"https://b.example"},{"name":"c"}]})",
       {"https://a.example", "https://b.example"}},
      {R"({"host":["x.example"],"hosts":["y.example","x.example/"]})", {"https://x.example", "https://y.example"}},
      {R"(["http://p.example", " q.example ", "", "http://p.example//"])", {"http://p.example", "https://q.example"}},
      {R"([{"host":"","url":"u.example"}])", {"https://u.example"}},
      {R"({"hosts":[]})", {}},
      {R"({"hosts":[1,2]})", {}},
      {R"({"hosts":"a.example"})", {}},
      {"<html>", {}},
      {"", {}},
      {"null", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCDNHosts(c.body), c.hosts) << c.body;

  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 10000; ++i) many.push_back("h" + std::to_string(i) + ".example");
  auto capped = parseCDNHosts(many.dump());
  // 10000 entries are cut to the limit from the front, so the service's own order decides which
  // ones stay.
  ASSERT_EQ(capped.size(), kMaxCDNHosts);
  EXPECT_EQ(capped.front(), "https://h0.example");
}

// CDN hosts whose health checks take the given time (or fail), and the information service
// that lists them.
class CDNRefreshTest : public MarkingTest {
 protected:
  struct Host {
    // Atomic because the test changes them while the server's thread may be reading. They stand
    // before the server so that they exist when its handler first runs.
    std::atomic<int> delayMs{0};
    std::atomic<int> status{200};
    TestHttpServer server{[this](const TestRequest&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
      return Script::Reply(status, "{}");
    }};
  };
  std::string infoURL() const { return info.URL() + "/api/v4/true-api/cdn/info"; }

  // Declared before info, whose handler reads these servers' addresses, so the hosts are still
  // there while info can answer.
  Host hosts[5];
  std::atomic<int> infoStatus{200};
  TestHttpServer info{[this](const TestRequest&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& h : hosts) list.push_back({{"host", h.server.URL()}});
    return Script::Reply(infoStatus, nlohmann::json{{"hosts", list}}.dump());
  }};
};

TEST_F(CDNRefreshTest, TheThreeFastestHealthyHostsInOrder) {
  // Hosts 1, 3 and 2 answer after 0, 100 and 200 ms. Host 0 is healthy too, but at 300 ms it comes
  // fourth and falls outside the three kept.
  const int delays[] = {300, 0, 200, 100, 0};
  for (int i = 0; i < 5; ++i) hosts[i].delayMs = delays[i];
  // As quick as host 1 but unhealthy, so it must be left out in spite of its speed.
  hosts[4].status = 503;
  auto svc = newService();
  svc->SetMarkingConfig(MarkingConfig{.CertTK = "tk"});
  ASSERT_TRUE(svc->RefreshCDNHosts(Context::Background(), infoURL()));
  EXPECT_THAT(svc->liveCDNHosts(), ElementsAre(hosts[1].server.URL(), hosts[3].server.URL(), hosts[2].server.URL()));
  EXPECT_EQ(info.Requests().at(0).Header("X-API-KEY"), "tk");
  // The CertTK goes along with the health checks as well, including the one to a host that is not
  // chosen.
  EXPECT_EQ(hosts[0].server.Requests().at(0).Header("X-API-KEY"), "tk");
  EXPECT_EQ(snapshots().back().CdnHosts, svc->liveCDNHosts());
  EXPECT_EQ(snapshots().back().CdnRefreshedAt, kNow);
  EXPECT_THAT(log.all(), HasSubstr("info  чз: список CDN обновлён  hosts=3\n"));

  // None healthy: the list as fetched. A failed information call keeps what is held.
  for (auto& h : hosts) {
    h.delayMs = 0;
    h.status = 500;
  }
  // With all five failing, the refresh still succeeds and keeps the full list, because hosts that
  // fail a health check are better than none to try.
  ASSERT_TRUE(svc->RefreshCDNHosts(Context::Background(), infoURL()));
  EXPECT_EQ(svc->liveCDNHosts().size(), 5u);
  infoStatus = 502;
  auto r = svc->RefreshCDNHosts(Context::Background(), infoURL());
  EXPECT_THAT(r.error().Message(), HasSubstr("cdn/info: status 502: "));
  EXPECT_EQ(svc->liveCDNHosts().size(), 5u);

  // newService sets no CertTK, and the refresh needs one for its requests.
  auto none = newService();
  EXPECT_EQ(none->RefreshCDNHosts(Context::Background(), infoURL()).error().Message(),
            "чз: CDN-обновление невозможно без CertTK");
}

TEST_F(CDNRefreshTest, TheLoopRetriesItsFirstRefreshThenKeepsItsPeriod) {
  infoStatus = 500;
  std::vector<Clock::duration> waits;
  ServiceOptions opts;
  opts.cdnFirstDelay = 60s;
  opts.cdnPeriod = 6h;
  opts.jitter = [](Clock::duration d) { return d; };
  opts.wait = [&](const Ctx&, Clock::duration d) {
    waits.push_back(d);
    // Turns the information service good between the first attempt and the second, so one failure
    // is followed by one success. The third wait then ends the loop.
    if (waits.size() == 2) infoStatus = 200;
    return waits.size() == 3;
  };
  auto svc = newService(opts);
  svc->SetMarkingConfig(MarkingConfig{.CertTK = "tk"});
  svc->RunCDNLoop(Context::Background(), infoURL());
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[0], 60s);
  // The failed first attempt is retried after the short first delay and not after the six-hour
  // period.
  EXPECT_EQ(waits[1], 60s);
  // The wait after a success may fall short of the period by less than a minute, but must not
  // exceed it.
  EXPECT_GT(waits[2], 6h - 1min);
  EXPECT_LE(waits[2], 6h);
  EXPECT_EQ(info.Requests().size(), 2u);
  EXPECT_THAT(log.all(), HasSubstr("warn  чз: первичное обновление CDN не удалось (повтор)  err=cdn/info: status 500"));
}

}  // namespace
}  // namespace vorta::chz
