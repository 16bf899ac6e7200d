#include "lmchz/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "common/test_http_server.h"

namespace vorta::lmchz {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

const std::string kGS = "\x1d";

std::shared_ptr<Client> clientFor(const TestHttpServer& srv, std::string user = "", std::string pass = "",
                                  std::string clientID = "") {
  return Client::New(srv.URL(), true, std::move(user), std::move(pass), std::move(clientID));
}

TEST(LmchzClientTest, EndpointIsNormalised) {
  struct Case {
    std::string endpoint;
    bool enabled;
    std::string want;
    bool wantEnabled;
  };
  const Case cases[] = {
      {"  127.0.0.1:5995/  ", true, "http://127.0.0.1:5995", true},
      {"https://lm.local:5995//", true, "https://lm.local:5995", true},
      {"HTTP://lm.local", true, "http://HTTP://lm.local", true},
      {"http://lm.local", false, "http://lm.local", false},
      {"   ", true, "", false},
  };
  for (const auto& tc : cases) {
    auto c = Client::New(tc.endpoint, tc.enabled, "", "", "");
    EXPECT_EQ(c->Endpoint(), tc.want) << tc.endpoint;
    EXPECT_EQ(c->Enabled(), tc.wantEnabled) << tc.endpoint;
  }
}

TEST(LmchzClientTest, DisabledClientSendsNothing) {
  auto c = Client::New("", true, "", "", "");
  auto ki = c->CheckByKI(Context::Background(), "x");
  ASSERT_FALSE(ki);
  EXPECT_EQ(ki.error().Message(), "lmchz: disabled");
  EXPECT_EQ(c->OutCheck(Context::Background(), {"x"}).error().Message(), "lmchz: disabled");
  EXPECT_EQ(c->Sell(Context::Background(), {"x"}).error().Message(), "lmchz: disabled");
  EXPECT_TRUE(c->Init(Context::Background()));
}

TEST(LmchzClientTest, RequestsOnTheWire) {
  TestHttpServer srv([](const TestRequest&) { return Script::Reply(200, R"({"results":[]})"); });
  auto c = clientFor(srv, "user", "pa:ss", "FN-1");
  ASSERT_TRUE(c->OutCheck(Context::Background(), {"0104600000000017abc" + kGS + "tail", "plain"}));
  ASSERT_TRUE(c->Sell(Context::Background(), {"s1"}));
  ASSERT_TRUE(c->Return(Context::Background(), {"r1"}));
  ASSERT_TRUE(c->Sell(Context::Background(), {})) << "an empty list succeeds";
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 3u) << "an empty list sends nothing";
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v2/cis/outCheck");
  EXPECT_EQ(seen[0].body, R"({"cis_list":[{"cis":"0104600000000017abc"},{"cis":"plain"}]})");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic " + Base64Encode("user:pa:ss"));
  EXPECT_EQ(seen[0].Header("X-ClientId"), "FN-1");
  EXPECT_EQ(seen[1].target, "/api/v2/cis/sell");
  EXPECT_EQ(seen[1].body, R"({"cis_list":[{"cis":"s1"}]})");
  EXPECT_EQ(seen[2].target, "/api/v2/cis/return");

  TestHttpServer anon([](const TestRequest&) { return Script::Reply(200, "{}"); });
  ASSERT_TRUE(clientFor(anon)->Init(Context::Background()));
  EXPECT_EQ(anon.Requests()[0].body, R"({"cis_list":[]})");
  EXPECT_FALSE(anon.Requests()[0].Header("Authorization"));
  EXPECT_FALSE(anon.Requests()[0].Header("X-ClientId"));
}

TEST(LmchzClientTest, OutCheckAnswerIsReadResultByResult) {
  TestHttpServer srv([](const TestRequest&) {
    return Script::Reply(200, R"({"results":[
      {"reqId":"skip","code":1,"codes":[{"cis":"A","sold":true}]},
      {"reqId":"r2","reqTimestamp":1712000000123,"inst":"i","version":"v","code":0,"extra":[1],
       "codes":[{"cis":"B","gtin":"04600000000017","sold":false,"isBlocked":true,"isGreyGtin":true},{"cis":"C"}]},
      {"reqId":"r3","reqTimestamp":"2024-04-01T10:00:00Z","codes":[{"cis":"D"}]}]})");
  });
  auto out = clientFor(srv)->OutCheck(Context::Background(), {"B", "C", "D"});
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->Codes.size(), 3u);
  EXPECT_EQ(out->Codes[0], (OutCheckCode{"B", "04600000000017", false, true, true, "r2", "1712000000123", "i", "v"}));
  EXPECT_EQ(out->Codes[1].CIS, "C");
  EXPECT_EQ(out->Codes[1].ReqID, "r2");
  EXPECT_EQ(out->Codes[2].ReqTimestamp, "2024-04-01T10:00:00Z");
}

TEST(LmchzClientTest, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    Script answer;
    std::string want;
  };
  const Case cases[] = {
      {"error status", Script::Reply(500, "oops"), "lmchz: outCheck status 500"},
      {"not JSON", Script::Reply(200, "<html>"), "lmchz: outCheck parse: "},
      {"wrong type", Script::Reply(200, R"({"results":[{"code":"0"}]})"), "lmchz: outCheck parse: json: cannot"},
      {"connection reset", Script::ResetNow(), "lmchz: outCheck: POST "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestHttpServer srv([&](const TestRequest&) { return tc.answer; });
    auto out = clientFor(srv)->OutCheck(Context::Background(), {"x"});
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().Message(), StartsWith(tc.want));
  }
  TestHttpServer busy([](const TestRequest&) { return Script::Reply(503, ""); });
  EXPECT_EQ(clientFor(busy)->Return(Context::Background(), {"x"}).error().Message(),
            "lmchz: /api/v2/cis/return status 503");
  EXPECT_TRUE(clientFor(busy)->Init(Context::Background())) << "any answer means reachable";
  auto gone = Client::New("127.0.0.1:" + std::to_string(testhttp::ClosedPort()), true, "", "", "");
  EXPECT_THAT(gone->Init(Context::Background()).error().Message(), StartsWith("lmchz: init: "));
  EXPECT_THAT(gone->Sell(Context::Background(), {"x"}).error().Message(), StartsWith("lmchz: /api/v2/cis/sell: "));
}

TEST(LmchzClientTest, CheckByKIVerdicts) {
  struct Case {
    const char* codes;
    const char* verdict;
    bool fact;
  };
  const Case cases[] = {
      {R"([{"cis":"x","sold":true,"isBlocked":true}])", "sold", true},
      {R"([{"cis":"x","isBlocked":true}])", "forbidden", true},
      {R"([{"cis":"x"}])", "ok", true},
      {R"([])", "unknown", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.codes);
    TestHttpServer srv([&](const TestRequest&) {
      return Script::Reply(200, std::string(R"({"results":[{"code":0,"codes":)") + tc.codes + "}]}");
    });
    const auto before = std::chrono::system_clock::now();
    auto r = clientFor(srv)->CheckByKI(Context::Background(), "x");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Verdict, tc.verdict);
    EXPECT_EQ(r->OfflineFact, tc.fact);
    EXPECT_GE(r->CheckedAt, before);
  }
}

TEST(LmchzClientTest, TheCallersContextBoundsTheRequest) {
  TestHttpServer srv([](const TestRequest&) { return Script::Silent(); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  const auto t0 = Clock::now();
  auto out = clientFor(srv)->OutCheck(ctx, {"x"});
  EXPECT_FALSE(out);
  EXPECT_LT(Clock::now() - t0, 2s);
}

}  // namespace
}  // namespace vorta::lmchz
