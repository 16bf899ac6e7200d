// Online code checks: the verdict on each code, the single request and its answers, and the
// walk of the service over its CDN hosts (batches, failover, CertTK re-mint, emergency pause).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "chz/cdn.h"
#include "common/test_env.h"
#include "chz/codes_check.h"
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

// The process's time zone set for one test, and put back after it.
class LocalZone {
 public:
  // The old value is copied before TZ changes, since the pointer from getenv may not survive the
  // change. tzset makes the C library take up the new zone. The setting belongs to the whole
  // process, so other threads using local time would see it too.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    testutil::SetEnv("TZ", tz);
    ::tzset();
  }
  // An empty TZ and an unset one mean different things to the C library, so a variable that was
  // absent is removed again and not set to an empty string.
  ~LocalZone() {
    if (old_) {
      testutil::SetEnv("TZ", old_->c_str());
    } else {
      testutil::UnsetEnv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The baseline passes every condition. Each case below changes one field of it, so a changed
// verdict can be put down to that field.
CodeCheckResult good() {
  CodeCheckResult r;
  r.Found = r.Utilised = r.Valid = r.Verified = r.Realizable = true;
  return r;
}

// kNow is 02:20 UTC on 2026-12-14, and UTC0 makes local time the same. A bare date means its first
// moment, so "2026-12-14" is already over while "2026-12-15" is still ahead. An expiry that cannot
// be read does not block the sale.
TEST(SellableTest, Verdicts) {
  LocalZone zone("UTC0");
  struct Case {
    const char* name;
    std::function<void(CodeCheckResult&)> change;
    bool sellable;
  } cases[] = {
      {"all good", [](auto&) {}, true},
      {"gray zone plays no part", [](auto& r) { r.GrayZone = true; }, true},
      {"an error code plays no part", [](auto& r) { r.ErrorCode = 5; }, true},
      {"not found", [](auto& r) { r.Found = false; }, false},
      {"not utilised", [](auto& r) { r.Utilised = false; }, false},
      {"not valid", [](auto& r) { r.Valid = false; }, false},
      {"not verified", [](auto& r) { r.Verified = false; }, false},
      {"not realizable", [](auto& r) { r.Realizable = false; }, false},
      {"sold", [](auto& r) { r.Sold = true; }, false},
      {"blocked", [](auto& r) { r.IsBlocked = true; }, false},
      {"expired yesterday", [](auto& r) { r.ExpireDate = "2026-12-13"; }, false},
      {"expires tomorrow", [](auto& r) { r.ExpireDate = "2026-12-15"; }, true},
      {"expires today at midnight", [](auto& r) { r.ExpireDate = "2026-12-14"; }, false},
      {"unreadable expiry", [](auto& r) { r.ExpireDate = "soon"; }, true},
      {"expiry of spaces", [](auto& r) { r.ExpireDate = "  "; }, true},
  };
  for (const auto& c : cases) {
    CodeCheckResult r = good();
    c.change(r);
    EXPECT_EQ(sellable(r, kNow), c.sellable) << c.name;
  }
}

TEST(SellableTest, TheExpiryIsReadAsLocalWallTime) {
  // 2026-12-14T23:00:00+03:00, in a zone three hours east of UTC.
  LocalZone zone("UTC-3");
  const SysTime lateEvening = SysTime(std::chrono::seconds(1797278400));
  struct Case {
    const char* expiry;
    SysTime at;
    // The moment of expiry itself already counts as expired: 23:00:00 plus 59 min 59 s is
    // 23:59:59, and the first expiry has come. Fractions count too, so with ".5" half a second is
    // left. Its "+05:00" is ignored; if honoured, it would have ended at 21:59:59.5 local time.
    bool expired;
  } cases[] = {
      // The clock as written is local: 23:59:59 "Z" ends at 23:59:59 here, not at 02:59:59.
      {"2026-12-14T23:59:59Z", lateEvening, false},
      {"2026-12-14T23:59:59Z", lateEvening + 59min + 59s, true},
      {"2026-12-14T23:59:59.5+05:00", lateEvening + 59min + 59s, false},
      // A bare date is local midnight at its start.
      {"2026-12-15", lateEvening + 59min, false},
      {"2026-12-15", lateEvening + 1h, true},
  };
  for (const auto& c : cases) EXPECT_EQ(expiredAtLocal(c.expiry, c.at), c.expired) << c.expiry;
}

// One scripted CDN host whose code checks answer what `answer` gives (200 with every asked code
// found and good, by default) and whose health check answers healthStatus.
class CDNHost {
 public:
  // Called on the server's thread, and for code checks only. Setting it to nullptr brings the
  // default good answer back.
  std::function<Script(const TestRequest&)> answer;
  std::atomic<int> healthStatus{200};
  std::string url() const { return server_.URL(); }
  // Filters by path, so health probes and code checks at the same host are counted apart.
  std::vector<TestRequest> requestsTo(std::string_view path) const {
    std::vector<TestRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.target == path) out.push_back(r);
    }
    return out;
  }
  std::vector<TestRequest> checks() const { return requestsTo(kCodesCheckPath); }
  int connections() const { return server_.Connections(); }

  // Repeats the asked codes in their order and numbers the answer with n: the first has reqId "r1"
  // and timestamp 1700000000001. "sellable" is false on purpose, so a result that comes out
  // sellable must have been worked out from the other flags.
  static Script allGood(const TestRequest& r, int n) {
    nlohmann::json codes = nlohmann::json::array();
    // Kept in a variable because a range-for over a member of the temporary parse result would
    // walk freed memory.
    const auto asked = nlohmann::json::parse(r.body);
    for (const auto& c : asked["codes"]) {
      codes.push_back({{"cis", c}, {"found", true}, {"utilised", true}, {"valid", true}, {"verified", true},
                       {"realizable", true}, {"sellable", false}});
    }
    return Script::Reply(200, nlohmann::json{{"reqId", "r" + std::to_string(n)}, {"reqTimestamp", 1700000000000 + n},
                                             {"codes", codes}}
                                  .dump());
  }

 private:
  // Counts code checks, scripted ones included, but not health probes.
  std::atomic<int> n_{0};
  TestHttpServer server_{[this](const TestRequest& r) {
    if (r.target != kCodesCheckPath) return Script::Reply(healthStatus, "{}");
    int n = ++n_;
    return answer ? answer(r) : allGood(r, n);
  }};
};

TEST(SingleCodesCheckTest, TheRequestAndTheAnswers) {
  CDNHost host;
  std::string reply;
  int status = 200;
  host.answer = [&](const TestRequest&) { return Script::Reply(status, reply); };
  net::HttpClient httpc;
  auto check = [&] {
    // The slash after the address checks the joining: host.checks() finds only requests whose path
    // matches exactly. The empty argument after "FDN" keeps "inn" out of the body compared below.
    return CodesCheck(Context::Background(), &httpc, host.url() + "/", "tk-1", "FDN", "", {"c1", "c2"},
                      [] { return kNow; });
  };

  reply = R"({"reqId":"r1","reqTimestamp":1734000000123,"codes":[{"cis":"c1","found":true,"utilised":true,)"
          R"("valid":true,"verified":true,"realizable":true,"sellable":false,"gtin":"046","errorCode":0},)"
          R"({"cis":"c2","sellable":true,"grayZone":true,"errorCode":7}],"extra":{}})";
  auto a = check();
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->ReqID, "r1");
  // A numeric timestamp becomes text with all its digits; one that is already a string passes
  // through unchanged.
  EXPECT_EQ(a->ReqTimestamp, "1734000000123");
  ASSERT_EQ(a->Results.size(), 2u);
  EXPECT_TRUE(a->Results[0].Sellable);  // the agent's verdict, not the operator's
  // The reply calls c2 sellable, but its other flags are absent and count as false, so the verdict
  // is no.
  EXPECT_FALSE(a->Results[1].Sellable);
  EXPECT_TRUE(a->Results[1].GrayZone);
  EXPECT_EQ(a->Results[1].ErrorCode, 7);
  auto sent = host.checks().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.Header("X-API-KEY"), "tk-1");
  EXPECT_EQ(sent.body, R"({"codes":["c1","c2"],"fiscalDriveNumber":"FDN"})");

  reply = R"({"reqId":"r2","reqTimestamp":"2026-12-14T02:20:00Z","codes":[]})";
  EXPECT_EQ(check()->ReqTimestamp, "2026-12-14T02:20:00Z");

  struct Case {
    int status;
    std::string body;
    // Status 203 is an error here although it lies in the 2xx range. The last body is 5242880
    // spaces, over the limit of 4194304, and has to be refused for its size and not as bad JSON.
    std::string message;
  } failures[] = {
      {401, "", "codes/check: 401 — CertTK недействителен"},
      {203, "", "codes/check: 203 — аварийная ситуация, проверки приостановлены"},
      {502, "<html>bad gateway</html>", "codes/check: status 502: <html>bad gateway</html>"},
      {200, "{\"codes\":", "codes/check: parse: invalid JSON (body: {\"codes\":)"},
      {200, R"({"codes":[{"found":"yes"}]})", "codes/check: parse: cannot unmarshal string into field found"},
      {200, std::string(5u << 20, ' '), "codes/check: answer larger than 4194304 bytes"},
  };
  for (const auto& f : failures) {
    status = f.status;
    reply = f.body;
    auto r = check();
    ASSERT_FALSE(r) << f.status;
    EXPECT_THAT(r.error().Message(), HasSubstr(f.message)) << f.status;
  }
  status = 401;
  // The walk over hosts reacts to these two error identities, with a new CertTK for one and a
  // pause for the other, so the message text alone is not enough.
  EXPECT_TRUE(Is(check().error(), ErrCertTKRejected));
  status = 203;
  EXPECT_TRUE(Is(check().error(), ErrEmergency));
}

// A service with two CDN hosts, a CertTK, and a clock the test moves.
class CodesWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions opts;
    // Dead marks and pauses follow this clock and not real time, so minutes pass in a test by
    // calling advance.
    opts.now = [this] { return SysTime(std::chrono::nanoseconds(clock.load())); };
    opts.cdnProbeTimeout = 2s;
    // The real 2 s limit bounds how long a host that accepts a request and stays silent can hold
    // up a check.
    svc = std::make_unique<Service>(std::make_shared<net::HttpClient>(net::HttpClientOptions{.timeout = 2s}), csp,
                                    opts);
    svc->Logger = log.logger();
    config::Chestnyznak c;
    c.enabled = true;
    c.cert_thumbprint = "ABCDEF";
    c.inn = "7701234567";
    c.base_url = permissive.URL() + "/api/v3/true-api";
    svc->LoadFromConfig(c);
    MarkingConfig m;
    m.PermissiveURL = permissive.URL();
    m.FiscalDriveNumber = "FDN-1";
    m.CertTK = "tk-old";
    // This order is the order of the walk: hosts[0] is asked first, and hosts[1] when the first
    // fails or is marked dead.
    m.CdnHosts = {hosts[0].url(), hosts[1].url()};
    svc->SetMarkingConfig(m);
  }
  void advance(Clock::duration d) { clock += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  std::vector<std::string> codes(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("code-" + std::to_string(i));
    return out;
  }
  Result<CodesCheckResponse> check(std::vector<std::string> c = {"a"}) {
    return svc->CodesCheck(Context::Background(), c, "");
  }

  // Starts from the tick count of kNow and is read back as nanoseconds, so it relies on SysTime
  // ticking in nanoseconds.
  std::atomic<std::int64_t> clock{kNow.time_since_epoch().count()};
  std::atomic<int> permissiveStatus{200};
  std::atomic<int> mints{0};
  TestHttpServer permissive{[this](const TestRequest&) {
    if (permissiveStatus != 200) return Script::Reply(permissiveStatus, "down");
    // The counter rises with successful mints only, so the number in "tk-new-1" tells which mint a
    // request's token came from.
    return Script::Reply(200, R"({"access_token":"tk-new-)" + std::to_string(++mints) + R"(","expires_in":3600})");
  }};
  CDNHost hosts[2];
  std::shared_ptr<fakes::FakeCSP> csp = std::make_shared<fakes::FakeCSP>();
  fakes::LogLines log;
  // Declared last and so destroyed first, while the clock, servers, signer and log that it uses
  // still exist.
  std::unique_ptr<Service> svc;
};

TEST_F(CodesWalkTest, BatchesOfAHundredWithTheFirstRequestId) {
  auto r = svc->CodesCheck(Context::Background(), codes(250), "FDN-given");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Results.size(), 250u);
  // Results of the three batches are joined in the order the codes were asked for.
  for (int i = 0; i < 250; ++i) EXPECT_EQ(r->Results[i].CIS, "code-" + std::to_string(i));
  // The batches answer r1, r2 and r3; the joined response keeps the id and timestamp of the first.
  EXPECT_EQ(r->ReqID, "r1");
  EXPECT_EQ(r->ReqTimestamp, "1700000000001");
  auto sent = hosts[0].checks();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& s : sent) {
    auto body = nlohmann::json::parse(s.body);
    sizes.push_back(body["codes"].size());
    EXPECT_EQ(body["fiscalDriveNumber"], "FDN-given");
    EXPECT_EQ(body["inn"], "7701234567");
  }
  // 250 codes go out as 100, 100 and 50, one after another to the same host.
  EXPECT_THAT(sizes, ElementsAre(100u, 100u, 50u));
  EXPECT_EQ(hosts[0].connections(), 1);  // one connection for every batch
  EXPECT_TRUE(hosts[1].checks().empty());

  // Without a number of its own, the configured one; without codes, nothing is asked.
  ASSERT_TRUE(check());
  EXPECT_EQ(nlohmann::json::parse(hosts[0].checks().back().body)["fiscalDriveNumber"], "FDN-1");
  auto none = svc->CodesCheck(Context::Background(), {}, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Results.empty());
  // Three batches and the single check make four; the call with an empty list succeeded without
  // sending anything.
  EXPECT_EQ(hosts[0].checks().size(), 4u);
}

TEST_F(CodesWalkTest, AFailedHostIsSkippedForFifteenMinutes) {
  hosts[0].answer = [](const TestRequest&) { return Script::Reply(500, "oops"); };
  // The failure of hosts[0] stays hidden from the caller, because hosts[1] answers within the same
  // call.
  ASSERT_TRUE(check());
  EXPECT_EQ(hosts[0].checks().size(), 1u);
  EXPECT_EQ(hosts[1].checks().size(), 1u);
  EXPECT_THAT(svc->liveCDNHosts(), ElementsAre(hosts[1].url()));

  advance(15min - 1s);
  ASSERT_TRUE(check());
  EXPECT_EQ(hosts[0].checks().size(), 1u);
  // The mark ends at exactly 15 minutes, not after them, and the host goes back to its configured
  // place at the front.
  advance(1s);
  EXPECT_THAT(svc->liveCDNHosts(), ElementsAre(hosts[0].url(), hosts[1].url()));

  // Every host failing: the last one's error, and then all of them are tried again.
  hosts[1].answer = [](const TestRequest&) { return Script::Reply(503, "busy"); };
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "codes/check: status 503: busy");
  // When the last live host fails, the marks are cleared. Otherwise later checks would have no
  // host to ask until 15 minutes were over.
  EXPECT_THAT(svc->liveCDNHosts(), ElementsAre(hosts[0].url(), hosts[1].url()));
}

TEST_F(CodesWalkTest, AHostThatNeverAnswersCostsItsLimitOnce) {
  hosts[0].answer = [](const TestRequest&) { return Script::Silent(); };
  // Real time, unlike the service's clock, because the silent host is cut off by a real timeout.
  const auto t0 = Clock::now();
  ASSERT_TRUE(check());
  EXPECT_LT(Clock::now() - t0, 5s);
  ASSERT_TRUE(check());
  // Still one request: the timeout marked the host dead, so the second check went straight to
  // hosts[1].
  EXPECT_EQ(hosts[0].checks().size(), 1u);
  EXPECT_EQ(hosts[1].checks().size(), 2u);

  // The caller's deadline ends the walk with its own error.
  hosts[1].answer = [](const TestRequest&) { return Script::Silent(); };
  // 16 minutes outlast the 15-minute mark, so the walk starts at the silent hosts[0] again and the
  // 200 ms deadline runs out there.
  advance(16min);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto r = svc->CodesCheck(ctx, {"a"}, "");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - t0, 8s);
}

TEST_F(CodesWalkTest, ARejectedCertTKIsRemintedOncePerBatch) {
  // Refuses the token and not the host: any key other than "tk-old" gets a good answer.
  hosts[0].answer = [&](const TestRequest& r) {
    if (r.Header("X-API-KEY") == "tk-old") return Script::Reply(401, "");
    return CDNHost::allGood(r, 1);
  };
  ASSERT_TRUE(check());
  EXPECT_EQ(mints.load(), 1);
  auto sent = hosts[0].checks();
  // The same host is asked again with the new token before the walk would move on.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Header("X-API-KEY"), "tk-new-1");
  EXPECT_THAT(svc->liveCDNHosts(), ElementsAre(hosts[0].url(), hosts[1].url()));  // none marked dead
  // The nonce was signed attached with the configured certificate.
  ASSERT_EQ(csp->calls().size(), 1u);
  EXPECT_FALSE(csp->calls()[0].detached);
  EXPECT_EQ(csp->calls()[0].data.size(), 32u);
}

TEST_F(CodesWalkTest, AFailedRemintGoesOnWithTheOldCertTK) {
  permissiveStatus = 503;
  // Both hosts refuse the token and the mint is down, so no step of the recovery can succeed.
  for (auto& h : hosts) h.answer = [](const TestRequest&) { return Script::Reply(401, ""); };
  auto r = check();
  ASSERT_FALSE(r);
  // The caller gets the host's refusal of the token and not the error of the failed mint.
  EXPECT_TRUE(Is(r.error(), ErrCertTKRejected));
  EXPECT_EQ(hosts[1].checks().at(0).Header("X-API-KEY"), "tk-old");
  // The first host refused the token, not the check; the second spent the one re-mint.
  EXPECT_THAT(svc->liveCDNHosts(), ElementsAre(hosts[0].url()));
}

TEST_F(CodesWalkTest, TheEmergencyPausesChecksForFiveMinutes) {
  hosts[0].answer = [](const TestRequest&) { return Script::ResetNow(); };
  hosts[1].answer = [](const TestRequest&) { return Script::Reply(203, ""); };
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEmergency));
  // hosts[1] answered 203 and stays live, because the emergency concerns the whole service and not
  // that one host.
  EXPECT_THAT(svc->liveCDNHosts(), ElementsAre(hosts[1].url()));  // the refused one is dead

  // Within the pause: no request at all.
  const auto before = hosts[0].checks().size() + hosts[1].checks().size();
  // One nanosecond before the end the pause still holds, and the answer comes without touching the
  // network.
  advance(5min - 1ns);
  EXPECT_TRUE(Is(check().error(), ErrEmergency));
  EXPECT_EQ(hosts[0].checks().size() + hosts[1].checks().size(), before);

  // At its end one probe of the first live host: still 203 renews the pause ...
  hosts[1].healthStatus = 203;
  // This reaches exactly five minutes, which is when the probe is due. Its 203 starts a new
  // five-minute pause from this moment.
  advance(1ns);
  EXPECT_TRUE(Is(check().error(), ErrEmergency));
  advance(5min - 1s);
  EXPECT_TRUE(Is(check().error(), ErrEmergency));
  // One probe in all so far: the call one second before the renewed pause ran out did not send
  // another.
  EXPECT_EQ(hosts[1].requestsTo(kCdnHealthPath).size(), 1u);
  EXPECT_EQ(hosts[0].checks().size() + hosts[1].checks().size(), before);
  // ... any other answer ends it and the check runs.
  hosts[1].healthStatus = 200;
  hosts[1].answer = nullptr;
  // Goes one second past the renewed pause. Some ten minutes have gone by in all, less than the 15
  // of a dead mark, so hosts[1] is still the first live host and gets the probe.
  advance(2s);
  ASSERT_TRUE(check());
  EXPECT_THAT(log.all(), HasSubstr("info  [CHZ] аварийная ситуация снята — онлайн-проверки возобновлены\n"));
  EXPECT_THAT(log.all(), HasSubstr("warn  [CHZ] аварийная ситуация (203) — онлайн-проверки приостановлены  host="));
}

TEST_F(CodesWalkTest, WithoutACertTKOneIsMintedFirst) {
  MarkingConfig m;
  // Replaces the service from SetUp with one on default options, so the test's clock no longer
  // applies. No CertTK is set, and the check has to mint before it can ask a host.
  svc = std::make_unique<Service>(std::make_shared<net::HttpClient>(), csp);
  config::Chestnyznak c;
  c.enabled = true;
  c.cert_thumbprint = "ABCDEF";
  svc->LoadFromConfig(c);
  m.PermissiveURL = permissive.URL();
  m.CdnHosts = {hosts[0].url()};
  svc->SetMarkingConfig(m);
  ASSERT_TRUE(check());
  EXPECT_EQ(hosts[0].checks().at(0).Header("X-API-KEY"), "tk-new-1");

  // A new service is needed because the last one now holds the token it minted and would not try
  // again.
  svc = std::make_unique<Service>(std::make_shared<net::HttpClient>(), csp);
  svc->LoadFromConfig(c);
  svc->SetMarkingConfig(m);
  permissiveStatus = 500;
  auto r = check();
  ASSERT_FALSE(r);
  // The reason for the failed mint is carried inside the message, down to the body "down" that the
  // server sent.
  EXPECT_EQ(r.error().Message(), "codes/check: нет CertTK: permissive-access: status 500: down");

  svc = std::make_unique<Service>(std::make_shared<net::HttpClient>(), csp);
  svc->LoadFromConfig(c);
  // The reverse case: a token is held, so nothing is minted, but there is no host to ask. It is
  // reported as an error and not as an empty result.
  svc->SetMarkingConfig(MarkingConfig{.CertTK = "tk"});
  EXPECT_EQ(check().error().Message(), "codes/check: нет CDN-хостов");
}

}  // namespace
}  // namespace vorta::chz
