/*
 * Drives the marking cloud client against a scripted server: pulls, immediate sends with their
 * verdicts, the token upload, the bootstrap that fetches the agent secret, and the polling loops.
 * A test sets the answer first, then calls the client, then reads back the recorded requests to
 * check path, headers and body. The server is new for each test, so a request's index follows from
 * the order of calls in that test. Failures are told apart by status, by the transient flag and by
 * the error text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chzcloud/bootstrap.h"
#include "fixture.h"
#include "net/http_client.h"

namespace vorta::chzcloud {
namespace {

using namespace std::chrono_literals;
using testing::ClientTest;
using testing::cutAnswer;
using testing::Script;
using testing::TestRequest;

TEST_F(ClientTest, PullsSendTheSecretAndTheirParametersInAlphabeticalOrder) {
  // Answers by path; whatever is neither catalog nor ostatki gets the token answer, which here is
  // the certtk pull.
  answer([](const TestRequest& r) {
    if (r.target.starts_with("/api/agent/chz/catalog")) return Script::Reply(200, R"({"version":"v1"})");
    if (r.target.starts_with("/api/agent/chz/ostatki")) return Script::Reply(200, R"({"refreshedAt":"x","rows":[]})");
    return Script::Reply(200, R"({"accessToken":"tk","expiresAt":"e","expired":true})");
  });
  auto c = client();
  auto ctx = Context::Background();
  // The values hold characters that need escaping: the space becomes +, the slash %2F and the
  // ampersand %26, as the first target below shows.
  ASSERT_FALSE(c->PullCatalog(ctx, "7700 00/1", "conn&1").has_error());
  ASSERT_FALSE(c->PullCatalog(ctx, "", "").has_error());
  ASSERT_FALSE(c->PullOstatki(ctx, "77", "").has_error());
  auto tk = c->PullCertTK(ctx, "77");
  ASSERT_FALSE(tk.has_error());
  EXPECT_EQ(tk->accessToken, "tk");
  EXPECT_TRUE(tk->expired);

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/api/agent/chz/catalog?connectionId=conn%261&inn=7700+00%2F1");
  // Empty parameters are dropped, and with none left there is no question mark either.
  EXPECT_EQ(reqs[1].target, "/api/agent/chz/catalog");
  EXPECT_EQ(reqs[2].target, "/api/agent/chz/ostatki?inn=77");
  EXPECT_EQ(reqs[3].target, "/api/agent/chz/certtk?inn=77");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("X-Agent-Secret"), "s3cret");
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
}

TEST_F(ClientTest, PullFailuresNameThePathAndTheCause) {
  auto c = client();
  auto ctx = Context::Background();
  answerAlways(503, "busy");
  // Only the path and the status are named; the answer's body, "busy", is left out.
  EXPECT_EQ(c->PullOstatki(ctx, "77", "").error().Message(), "chzcloud: GET /api/agent/chz/ostatki status 503");
  answerAlways(200, "<html>");
  auto r = c->PullCatalog(ctx, "77", "c");
  ASSERT_TRUE(r.has_error());
  EXPECT_TRUE(r.error().Message().starts_with("chzcloud: parse /api/agent/chz/catalog: ")) << r.error().Message();
  // Valid JSON with a wrong field type is a parse error just like HTML, so a caller never gets
  // half-filled rows.
  answerAlways(200, R"({"rows":[{"qty":"many"}]})");
  EXPECT_TRUE(c->PullOstatki(ctx, "77", "").error().Message().starts_with("chzcloud: parse /api/agent/chz/ostatki: "));
}

// A 2xx answer in JSON gives a verdict: the one it names, else "opened" when ingested is true,
// else "error", which also covers an empty body and a bare list. A 200 that is not JSON is a
// failure, as with a portal page.
TEST_F(ClientTest, SendNowGivesTheVerdictOrHowItFailed) {
  struct Case {
    const char* name;
    Script script;
    const char* verdict;  // nullptr: a failure
    int status;           // of the failure; 0: not the cloud's status
    // Of the failures here only 429 and 502 are transient. The 403 and 422 are final, and a cut,
    // reset or non-JSON answer is not marked transient either.
    bool transient;
  } cases[] = {
      {"empty 200", Script::Reply(200, ""), "error", 0, false},
      {"ingested", Script::Reply(200, R"({"ingested":true,"markId":"m"})"), "opened", 0, false},
      {"verdict", Script::Reply(201, R"({"ingested":true,"verdict":"duplicate"})"), "duplicate", 0, false},
      {"not ingested", Script::Reply(200, R"({"ingested":false})"), "error", 0, false},
      {"JSON of another shape", Script::Reply(200, "[]"), "error", 0, false},
      {"too many requests", Script::Reply(429, ""), nullptr, 429, true},
      {"server error", Script::Reply(502, "bad gateway"), nullptr, 502, true},
      {"forbidden", Script::Reply(403, ""), nullptr, 403, false},
      {"malformed", Script::Reply(422, R"({"error":"bad stamp"})"), nullptr, 422, false},
      {"portal page", Script::Reply(200, "<html>login</html>"), nullptr, 0, false},
      {"cut mid-answer", cutAnswer(), nullptr, 0, false},
      {"reset before answering", Script::ResetNow(), nullptr, 0, false},
  };
  auto c = client();
  for (const auto& tc : cases) {
    // The handler refers to tc, which is fine because the next round installs a new handler before
    // it sends.
    answer([&](const TestRequest&) { return tc.script; });
    auto r = c->SendNow(Context::Background(), testing::opening("k-1"));
    if (tc.verdict != nullptr) {
      ASSERT_FALSE(r.has_error()) << tc.name << ": " << r.error().err.Message();
      EXPECT_EQ(*r, tc.verdict) << tc.name;
      continue;
    }
    ASSERT_TRUE(r.has_error()) << tc.name;
    EXPECT_EQ(r.error().status, tc.status) << tc.name;
    EXPECT_EQ(r.error().transient, tc.transient) << tc.name;
    // Failures without a cloud status have other causes, so their text is not compared.
    if (tc.status != 0) {
      EXPECT_EQ(r.error().err.Message(), "chzcloud: cloud returned " + std::to_string(tc.status));
    }
  }
  auto sent = posts("/api/agent/chz/vskrytie");
  ASSERT_FALSE(sent.empty());
  // The first recorded post belongs to the first row; each row sends the same opening, so the body
  // is the same for all.
  EXPECT_EQ(sent[0].body, EncodeVskrytie(testing::opening("k-1")));
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Header("X-Agent-Secret"), "s3cret");
}

TEST_F(ClientTest, SendNowGivesUpAtItsOwnLimit) {
  answer([](const TestRequest&) { return Script::Silent(); });
  auto o = options();
  // Well below the three seconds that options() sets for both limits, so an end within two seconds
  // can only come from this one.
  o.syncLimit = 200ms;
  auto c = New(server_->URL(), "s3cret", openStore(queueDir()), nullptr, nullptr, nullptr, o);
  auto started = Clock::now();
  auto r = c->SendNow(Context::Background(), testing::opening("k"));
  ASSERT_TRUE(r.has_error());
  // A wait that runs out is no answer from the cloud, so it must not count as a send error; the
  // cause stays readable as ErrDeadlineExceeded.
  EXPECT_FALSE(r.error().IsSendError());
  EXPECT_TRUE(Is(r.error().err, ErrDeadlineExceeded)) << r.error().err.Message();
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST_F(ClientTest, KegTapGivesTheCloudsKeg) {
  auto c = client();
  KegTap tap{.inn = "77", .cis = "cis-1", .ki = "cis-1", .tapId = "t1", .connectDate = "2026-01-02T10:00:00Z"};
  answerAlways(200, R"({"keg":{"cis":"cis-1","gtin":"046","tapId":"t1","volumeL":30,"pouredL":0.5}})");
  auto keg = c->SendKegTapNow(Context::Background(), tap);
  ASSERT_FALSE(keg.has_error());
  EXPECT_EQ(keg->gtin, "046");
  EXPECT_EQ(keg->pouredL, 0.5);
  answerAlways(200, R"({"ok":true})");
  // A 200 without a keg is a success with an empty KegTapKeg, so callers have to look at its
  // fields before using it.
  EXPECT_EQ(*c->SendKegTapNow(Context::Background(), tap), KegTapKeg{});
  answerAlways(409, "");
  EXPECT_EQ(c->SendKegTapNow(Context::Background(), tap).error().status, 409);
  EXPECT_EQ(posts("/api/agent/chz/keg-tap").at(0).body, EncodeKegTap(tap));
}

TEST_F(ClientTest, CertTKPushPostsTheUpload) {
  auto c = client();
  CertTKUpload up{"77", "tk", "2026-01-03T00:00:00Z", "rb", "2026-01-02T12:00:00Z"};
  // No answer has been set yet, so the fixture's default 200 serves this push; its body is an
  // opening's verdict, which the push does not mind.
  EXPECT_FALSE(c->PushCertTK(Context::Background(), up).has_error());
  answerAlways(403, "");
  EXPECT_EQ(c->PushCertTK(Context::Background(), up).error().Message(), "chzcloud: POST /api/agent/chz/certtk status 403");
  auto sent = posts("/api/agent/chz/certtk");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, EncodeCertTKUpload(up));
  EXPECT_EQ(sent[0].Header("X-Agent-Secret"), "s3cret");
}

TEST_F(ClientTest, WithoutABaseURLEveryRequestFails) {
  // Built with New directly, because client() takes an empty base URL to mean the test server.
  auto c = New("", "s3cret", openStore(queueDir()), nullptr, nullptr, nullptr, options());
  EXPECT_TRUE(c->SendNow(Context::Background(), testing::opening("k")).has_error());
  EXPECT_TRUE(c->PullCatalog(Context::Background(), "77", "c").has_error());
}

// Success needs both ok=true and a secret that is not blank after trimming. The error for a bad
// answer says only whether the secret was empty and does not print it: ok=false with "abc" reads
// secret-empty=false.
TEST_F(ClientTest, BootstrapTakesTheTrimmedSecretOrSaysWhyNot) {
  struct Case {
    const char* name;
    Script script;
    std::string want;  // the secret, or the error text (or its beginning when it ends in "*")
  } cases[] = {
      {"ok", Script::Reply(200, R"({"ok":true,"secret":"  abc \n"})"), "abc"},
      {"refused", Script::Reply(401, R"({"ok":false})"), "chzcloud bootstrap: status 401"},
      {"not ok", Script::Reply(200, R"({"ok":false,"secret":"abc"})"),
       "chzcloud bootstrap: cloud returned ok=false secret-empty=false"},
      {"blank secret", Script::Reply(200, R"({"ok":true,"secret":" "})"),
       "chzcloud bootstrap: cloud returned ok=true secret-empty=true"},
      {"not JSON", Script::Reply(200, "<html>"), "chzcloud bootstrap: parse response: *"},
      {"cut", cutAnswer(), "chzcloud bootstrap: read response: *"},
  };
  net::HttpClient httpc({.timeout = 5s});
  for (const auto& tc : cases) {
    answer([&](const TestRequest&) { return tc.script; });
    // The extra slash has to disappear: the target recorded below still starts with a single one.
    auto r = BootstrapAuthSecret(Context::Background(), httpc, server_->URL() + "/", "tok-1");
    std::string got = r.has_error() ? r.error().Message() : *r;
    if (tc.want.ends_with("*")) {
      // Only the beginning is compared, since the rest is the parser's or the connection's own
      // wording.
      EXPECT_TRUE(got.starts_with(tc.want.substr(0, tc.want.size() - 1))) << tc.name << ": " << got;
    } else {
      EXPECT_EQ(got, tc.want) << tc.name;
    }
  }
  auto reqs = server_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/agent/chz/bootstrap");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  // This request fetches the agent secret, so it identifies itself with the session token and
  // sends no secret header.
  EXPECT_FALSE(reqs[0].Header("X-Agent-Secret").has_value());
  EXPECT_TRUE(reqs[0].body.empty());

  // A token or base URL made only of blanks counts as empty and is refused with its own message.
  EXPECT_EQ(BootstrapAuthSecret(Context::Background(), httpc, server_->URL(), " ").error().Message(),
            "chzcloud bootstrap: empty session token");
  EXPECT_EQ(BootstrapAuthSecret(Context::Background(), httpc, " ", "tok").error().Message(),
            "chzcloud bootstrap: empty base url");
}

TEST_F(ClientTest, PollsPullAtOnceThenEveryIntervalAndLogTheirFailures) {
  std::atomic<int> catalogs{0};
  answer([&](const TestRequest& r) {
    if (r.target.starts_with("/api/agent/chz/ostatki")) return Script::Reply(500, "");
    // Counts catalogue pulls only; requests of the other poll return above. Atomic because the
    // test thread watches it while requests are served.
    catalogs.fetch_add(1);
    return Script::Reply(200, R"({"version":"v3","products":[{"productGuid":"p","productGroup":"g"}]})");
  });
  auto c = client();
  std::mutex mu;
  std::vector<CatalogSnapshot> applied;
  // A plain int is enough: only the poll's callback writes it, and it is read after that thread is
  // joined.
  int ostatkiApplied = 0;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread catalogPoll([&, ctx = ctx] {
    c->RunCatalogPoll(ctx, 30ms, "77", "conn-1", [&](const CatalogSnapshot& s) {
      std::lock_guard lk(mu);
      applied.push_back(s);
    });
  });
  std::jthread ostatkiPoll([&, ctx = ctx] {
    c->RunOstatkiPoll(ctx, 30ms, "77", "", [&](const std::string&, const std::vector<OstatkiRow>&) { ++ostatkiApplied; });
  });
  // Waits for three pulls but at most five seconds, so a poll that stalls fails the check below
  // and does not hang the test.
  for (auto until = Clock::now() + 5s; Clock::now() < until && catalogs.load() < 3;) std::this_thread::sleep_for(5ms);
  // Both loops run until their context ends, so cancel has to come before the joins.
  cancel();
  catalogPoll.join();
  ostatkiPoll.join();

  EXPECT_GE(catalogs.load(), 3);
  std::lock_guard lk(mu);
  ASSERT_FALSE(applied.empty());
  EXPECT_EQ(applied[0].version, "v3");
  EXPECT_EQ(applied[0].fetchedAt, "2026-01-02T10:00:00Z");
  // The product's group has no policy, so SKIP shows that the poll resolves the catalogue before
  // handing it over, using the client's clock for fetchedAt.
  EXPECT_EQ(applied[0].products.at(0).mode, "SKIP");
  // A failed pull is logged and the callback is not run, so the receiver keeps what it had.
  EXPECT_EQ(ostatkiApplied, 0);
  EXPECT_GE(logCount("warn  chzcloud: pull остатки не удался  err=chzcloud: GET /api/agent/chz/ostatki status 500"), 1);
}

}  // namespace
}  // namespace vorta::chzcloud
