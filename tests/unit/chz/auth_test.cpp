// The True API sign-in against a scripted server: the exchange as the operator sees it, and
// what every kind of bad answer turns into.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "chz/auth.h"
#include "common/test_http_server.h"
#include "fakes.h"
#include "net/http_client.h"

namespace vorta::chz {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

using fakes::kNow;

// A True API: the challenge and the sign-in answer as given.
struct ScriptedTrueAPI {
  // The additional "extra" key, like "other" in the sign-in answer, shows that unknown fields do
  // not disturb the parser.
  Script key = Script::Reply(200, R"({"uuid":"u-1","data":"CHALLENGE-TEXT","extra":1})");
  Script signIn = Script::Reply(200, R"({"token":"tok-123","other":"x"})");
  // The handler captures this and reads both scripts on each request, so a test can replace an
  // answer after construction, and the object must stay where it was built. The scripts are
  // declared before the server, so they exist before it starts and outlive it.
  TestHttpServer server{[this](const TestRequest& r) {
    if (r.target == "/api/v3/true-api/auth/key") return key;
    if (r.target == "/api/v3/true-api/auth/simpleSignIn") return signIn;
    return Script::Reply(404, "no such path");
  }};
  std::string base() const { return server.URL() + "/api/v3/true-api"; }
};

// Runs one sign-in with a fixed store, thumbprint and clock, so that results can be compared
// exactly. Without a progress list, say stays empty and AuthFlow has to cope with that. The 10 s
// client timeout is a backstop; tests of stalls pass a context with a shorter deadline.
Result<AuthResult> signIn(ScriptedTrueAPI& op, fakes::FakeCSP& csp, std::vector<std::string>* progress = nullptr,
                          const Ctx& ctx = Context::Background()) {
  net::HttpClient client(net::HttpClientOptions{.timeout = 10s});
  ProgressFn say;
  if (progress) say = [progress](const std::string& line) { progress->push_back(line); };
  return AuthFlow(ctx, &client, csp, op.base(), "m", "ABCDEF", say, [] { return kNow; });
}

TEST(AuthFlowTest, TheExchange) {
  ScriptedTrueAPI op;
  fakes::FakeCSP csp;
  std::vector<std::string> progress;
  auto r = signIn(op, csp, &progress);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Token, "tok-123");
  // The scripted answer carries no lifetime, so the expiry is counted from the clock passed in:
  // ten hours after kNow.
  EXPECT_EQ(r->Expiry, kNow + 10h);

  // The challenge text itself is signed, attached, with the given certificate.
  auto calls = csp.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, "CHALLENGE-TEXT");
  EXPECT_FALSE(calls[0].detached);
  EXPECT_EQ(calls[0].store, "m");
  EXPECT_EQ(calls[0].thumbprint, "ABCDEF");

  auto reqs = op.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("Accept"), "application/json");
  // The body repeats the uuid of the challenge and carries the signature in Base64. The fake
  // signer answers "SIG(" + text + ")", which makes the expected value predictable.
  EXPECT_EQ(reqs[1].body, R"({"uuid":"u-1","data":")" + Base64Encode("SIG(CHALLENGE-TEXT)") + R"("})");

  const std::string base = op.base();
  // The lines are compared in full and in order, since they are what the operator reads. The
  // lengths follow from the texts: "CHALLENGE-TEXT" has 14 bytes, and "SIG(" and ")" add 5 for a
  // signature of 19.
  EXPECT_THAT(progress, ElementsAre("→ GET " + base + "/auth/key", "✓ challenge получен: uuid=u-1, data длина=14",
                                    "→ подписание challenge через csptest", "✓ подпись готова: длина=19 байт",
                                    "→ POST " + base + "/auth/simpleSignIn"));
}

TEST(AuthFlowTest, ATrailingSlashOfTheBaseIsDropped) {
  ScriptedTrueAPI op;
  fakes::FakeCSP csp;
  net::HttpClient client;
  // Two slashes are added, so stripping just one would leave "//auth/key" in the request path.
  auto r = AuthFlow(Context::Background(), &client, csp, op.base() + "//", "u", "T", nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(op.server.Requests()[0].target, "/api/v3/true-api/auth/key");
}

// Two limits are at work. The body of a refused request is quoted up to 65536 bytes and then cut,
// while an answer of 10 MiB is over the 2097152-byte limit and refused outright. Bodies that fail
// to parse are quoted up to 200 bytes: junk is 302 bytes long and loses the last 102.
TEST(AuthFlowTest, BadAnswers) {
  // The text starts with three white-space bytes and ends with two. The first case therefore
  // expects substr(3, size - 5), the body without either end.
  const std::string html = "\n  <html><body>" + std::string(5000, 'x') + "</body></html>\n\n";
  const std::string junk = "<<" + std::string(300, 'j');
  struct Case {
    const char* name;
    Script key;
    std::optional<Script> signIn;  // the default answer when empty
    std::string want;
  } cases[] = {
      {"a 500 with a long HTML body carries it whole, trimmed", Script::Reply(500, html), std::nullopt,
       "auth/key: status 500: " + html.substr(3, html.size() - 5)},
      {"a huge error body is cut", Script::Reply(502, std::string(100000, 'e')), std::nullopt,
       "auth/key: status 502: " + std::string(65536, 'e') + "…"},
      {"invalid JSON shows at most 200 bytes", Script::Reply(200, junk), std::nullopt,
       "auth/key: parse response: invalid JSON (body: " + junk.substr(0, 200) + "…)"},
      {"not an object", Script::Reply(200, "[1]"), std::nullopt,
       "auth/key: parse response: cannot unmarshal array into the answer object (body: [1])"},
      {"a field of the wrong kind", Script::Reply(200, R"({"uuid":5,"data":"x"})"), std::nullopt,
       R"(auth/key: parse response: cannot unmarshal number into field uuid of type string (body: {"uuid":5,"data":"x"}))"},
      {"empty uuid", Script::Reply(200, R"({"uuid":"","data":"x"})"), std::nullopt, "auth/key: empty uuid or data in response"},
      {"no data", Script::Reply(200, R"({"uuid":"u"})"), std::nullopt, "auth/key: empty uuid or data in response"},
      {"an answer of 10 MiB is refused", Script::Reply(200, std::string(10 << 20, ' ')), std::nullopt,
       "auth/key: answer larger than 2097152 bytes"},
      {"sign-in refused", Script::Reply(200, R"({"uuid":"u","data":"d"})"), Script::Reply(401, " bad signature "),
       "auth/simpleSignIn: status 401: bad signature"},
      {"sign-in without a token", Script::Reply(200, R"({"uuid":"u","data":"d"})"), Script::Reply(200, R"({"token":""})"),
       R"(auth/simpleSignIn: empty token in response: {"token":""})"},
      {"sign-in with invalid JSON", Script::Reply(200, R"({"uuid":"u","data":"d"})"), Script::Reply(200, "{"),
       "auth/simpleSignIn: parse response: invalid JSON (body: {)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTrueAPI op;
    op.key = c.key;
    if (c.signIn) op.signIn = *c.signIn;
    fakes::FakeCSP csp;
    auto r = signIn(op, csp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// One MiB of challenge stays below the 2 MiB answer limit, and the signer must get it uncut; the
// cuts for error messages must not touch it.
TEST(AuthFlowTest, ALargeChallengeIsSignedAsItCame) {
  ScriptedTrueAPI op;
  const std::string data(1 << 20, 'c');
  op.key = Script::Reply(200, R"({"uuid":"u","data":")" + data + R"("})");
  fakes::FakeCSP csp;
  auto r = signIn(op, csp);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(csp.calls().at(0).data, data);
}

TEST(AuthFlowTest, ASigningFailureAndAStall) {
  ScriptedTrueAPI op;
  fakes::FakeCSP csp;
  csp.sign = [](const fakes::FakeCSP::Call&) -> Result<std::string> { return Error::New("pin_required: Wrong PIN"); };
  auto r = signIn(op, csp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sign challenge: pin_required: Wrong PIN");
  // Only the challenge request went out: a failed signing ends the flow before the sign-in POST.
  EXPECT_EQ(op.server.Requests().size(), 1u);

  // The same server now takes the request and never answers, so only the context's 200 ms deadline
  // can end the wait in time. The bound of 3 s below leaves room for a slow machine and is still
  // well under the client's own 10 s timeout.
  op.key = Script::Silent();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto t0 = Clock::now();
  r = signIn(op, csp, nullptr, ctx);
  ASSERT_FALSE(r);
  // The error gains the "auth/key: " prefix but must keep its identity, so that callers can still
  // tell a deadline from other failures.
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("auth/key: "));
  EXPECT_LT(Clock::now() - t0, 3s);
}

// The limit counts bytes, not characters. Exactly 200 bytes pass unchanged, and the ellipsis comes
// on top of the limit instead of taking room from it.
TEST(AuthFlowTest, CutBodyKeepsCharactersWhole) {
  EXPECT_EQ(cutBody("short"), "short");
  EXPECT_EQ(cutBody(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(cutBody(std::string(201, 'a')), std::string(200, 'a') + "…");
  // 199 bytes and then a two-byte letter: the letter is left out, not split.
  EXPECT_EQ(cutBody(std::string(199, 'a') + "яя"), std::string(199, 'a') + "…");
}

}  // namespace
}  // namespace vorta::chz
