// The cloud's marking requests: the paths of Handle, the guard in front of the signer, the
// relay to the True API with its one sign-in after a 401, and where the bearer may go.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "chz/relay.h"
#include "chz/service.h"
#include "common/test_http_server.h"
#include "fakes.h"
#include "net/http_client.h"

namespace vorta::chz {
namespace {

using ::testing::HasSubstr;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

TEST(ComposeURLTest, Targets) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://t.example/api/v3/true-api/", "doc/list", "https://t.example/api/v3/true-api/doc/list"},
      {"https://t.example/api/v3/true-api//", "/doc/list?x=1", "https://t.example/api/v3/true-api/doc/list?x=1"},
      {"https://t.example/api/v3/true-api", "", "https://t.example/api/v3/true-api"},
      {"https://t.example/api", "https://other.example/x", "https://other.example/x"},
      {"https://t.example/api", "http://other.example/x", "http://other.example/x"},
      {"https://t.example/api", "HTTPS://other.example/x", "https://t.example/api/HTTPS://other.example/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(composeURL(c.base, c.path), c.want) << c.base << " + " << c.path;
}

TEST(TrimHeadersTest, HopByHopAndEncodingGo) {
  protocol::HeaderMap in{{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"},
                         {"transfer-encoding", "chunked"},     {"CONNECTION", "keep-alive"},
                         {"Keep-Alive", "timeout=5"},          {"X-Request-Id", "r-1"}};
  // Names are matched without regard to case, and what remains keeps its name and value.
  EXPECT_EQ(trimHeaders(in), (protocol::HeaderMap{{"Content-Type", "application/json"}, {"X-Request-Id", "r-1"}}));
}

// A base of markirovka.crpt.ru opens crpt.ru and every host below it, on any port. Letter case and
// a final dot do not matter. The match must fall on a label boundary, which rules out evilcrpt.ru,
// and the host is what follows an "@", not what stands before it.
TEST(AbsoluteTargetTest, TheBearerGoesOnlyToTheOperatorOverHttps) {
  const std::string base = "https://markirovka.crpt.ru/api/v3/true-api";
  struct Case {
    std::string base;
    std::string target;
    bool allowed;
  } cases[] = {
      {base, "https://markirovka.crpt.ru/api/v3/true-api/doc", true},
      {base, "https://MARKIROVKA.crpt.ru./x", true},
      {base, "https://api.crpt.ru/x", true},
      {base, "https://a.b.crpt.ru:8443/x", true},
      {base, "https://crpt.ru/x", true},
      {base, "http://markirovka.crpt.ru/x", false},
      {base, "https://crpt.ru.evil.example/x", false},
      {base, "https://evilcrpt.ru/x", false},
      {base, "https://127.0.0.1/x", false},
      {base, "https://markirovka.crpt.ru@evil.example/x", false},
      // A two-label base: that host and the hosts under it; an address base: itself only.
      {"https://crpt.ru/api", "https://x.crpt.ru/a", true},
      {"https://crpt.ru/api", "https://crpt.ru/a", true},
      {"https://crpt.ru/api", "https://evil.ru/a", false},
      {"https://10.0.0.5/api", "https://10.0.0.5:443/a", true},
      {"https://10.0.0.5/api", "https://11.0.0.5/a", false},
  };
  for (const auto& c : cases) {
    auto r = checkAbsoluteTarget(c.base, c.target);
    // The base is in the message because the same target can be allowed from one base and refused
    // from another.
    EXPECT_EQ(static_cast<bool>(r), c.allowed) << c.target << " from " << c.base;
    if (!r) {
      EXPECT_THAT(r.error().Message(), HasSubstr("отклонён")) << c.target;
    }
  }
}

// A True API that echoes every call, refuses bearers it did not issue, and signs anyone in.
class HandleTest : public ::testing::Test {
 protected:
  // The configured bearer is one the server refuses, so the first relayed call of a test meets a
  // 401 and has to sign in.
  void SetUp() override {
    svc = std::make_unique<Service>(std::make_shared<net::HttpClient>(), csp);
    svc->Logger = log.logger();
    config::Chestnyznak c;
    c.enabled = true;
    c.cert_thumbprint = "ABCDEF";
    c.inn = "7701234567";
    c.base_url = server.URL() + "/api/v3/true-api/";
    c.bearer = "stale";
    svc->LoadFromConfig(c);
  }
  // Sends the body base64-encoded, as the request requires. A test of broken base64 must therefore
  // build its request by hand. The fixed ID is what failure() expects back.
  protocol::RPCResult call(const std::string& path, const std::string& body = "", std::string method = "GET",
                           protocol::HeaderMap headers = {}) {
    protocol::RPCRequest req;
    req.ID = "req-7";
    req.Method = std::move(method);
    req.Path = path;
    req.Headers = std::move(headers);
    req.BodyB64 = Base64Encode(body);
    return svc->Handle(Context::Background(), req);
  }
  // Turns both outcomes into one string, so a table can hold "reply 200" next to an error's code
  // and text. On an error it also checks that the request's ID came back.
  static std::string failure(const protocol::RPCResult& r) {
    if (!r.Err) return "reply " + std::to_string(r.Reply.Status);
    EXPECT_EQ(r.Err->ID, "req-7");
    return r.Err->Code + ": " + r.Err->Message;
  }
  static std::string body(const protocol::RPCResult& r) { return *Base64Decode(r.Reply.BodyB64); }
  // Leaves out the sign-in requests, so the result counts the attempts of the relayed call itself.
  std::vector<TestRequest> relayed() {
    std::vector<TestRequest> out;
    for (auto& r : server.Requests()) {
      if (r.target.find("/auth/") == std::string::npos) out.push_back(r);
    }
    return out;
  }

  // Both counters are declared before the server whose handler uses them, so they are destroyed
  // after it.
  std::atomic<int> signIns{0};
  std::atomic<int> refuseAll{0};
  // Signing in takes two requests: the key request supplies the data to sign, and simpleSignIn
  // issues the token. Tokens are numbered, so "bearer-1" in a later request shows which sign-in it
  // came from.
  TestHttpServer server{[this](const TestRequest& r) {
    if (r.target.ends_with("/auth/key")) return Script::Reply(200, R"({"uuid":"u","data":"d"})");
    if (r.target.ends_with("/auth/simpleSignIn")) {
      return Script::Reply(200, R"({"token":"bearer-)" + std::to_string(++signIns) + R"("})");
    }
    // With refuseAll set, even a token issued a moment ago is refused, which gives the second 401
    // of one call.
    if (refuseAll || r.Header("Authorization") == "Bearer stale") return Script::Reply(401, R"({"error":"expired"})");
    // The echo shows what arrived, and the Connection header is there to check that it is not
    // passed on.
    return Script::Reply(200, "echo " + r.method + " " + r.target + " " + r.body,
                         {{"Content-Type", "text/plain"}, {"X-Trace", "t"}, {"Connection", "keep-alive"}});
  }};
  std::shared_ptr<fakes::FakeCSP> csp = std::make_shared<fakes::FakeCSP>();
  fakes::LogLines log;
  // Declared last and so destroyed first, while the server and the log that it uses still exist.
  std::unique_ptr<Service> svc;
};

TEST_F(HandleTest, TheSignGuard) {
  const std::string withdrawal = R"({"inn":"7701234567","action":"RETAIL","products":[{}]})";
  // Drops the closing brace and opens a string member, so that filler can be added while the
  // document stays valid JSON.
  const std::string padded = withdrawal.substr(0, withdrawal.size() - 1) + R"(,"pad":")";
  // The two bytes subtracted are the closing quote and brace, so the result is exactly n bytes
  // long. With n = 262144 it just fits the limit of 256 * 1024.
  auto ofSize = [&](std::size_t n) { return padded + std::string(n - padded.size() - 2, 'x') + "\"}"; };
  struct Case {
    const char* name;
    std::string doc;
    // Wrong types and text that is not an object give sign_not_json; the right shape with a part
    // missing or empty gives sign_not_withdrawal.
    std::string want;
  } cases[] = {
      {"a withdrawal", withdrawal, "reply 200"},
      {"exactly 256 KiB", ofSize(262144), "reply 200"},
      {"one byte more", ofSize(262145), "sign_too_large: документ 262145 Б превышает лимит 262144 Б"},
      {"empty", "", "bad_body_b64: пустое или некорректное тело для подписи"},
      {"inn as a number", R"({"inn":7701234567,"action":"A","products":[1]})",
       "sign_not_json: тело для подписи не является JSON-документом ЧЗ"},
      {"products as an object", R"({"inn":"1","action":"A","products":{}})",
       "sign_not_json: тело для подписи не является JSON-документом ЧЗ"},
      {"not JSON", "<xml/>", "sign_not_json: тело для подписи не является JSON-документом ЧЗ"},
      {"an array", "[1]", "sign_not_json: тело для подписи не является JSON-документом ЧЗ"},
      {"no products", R"({"inn":"1","action":"A","products":[]})",
       "sign_not_withdrawal: тело не похоже на документ вывода из оборота (нужны inn, action, products)"},
      {"no action", R"({"inn":"1","products":[1]})",
       "sign_not_withdrawal: тело не похоже на документ вывода из оборота (нужны inn, action, products)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(call("__sign", c.doc, "POST")), c.want) << c.name;

  // Built by hand, since call() would encode the text correctly. Undecodable base64 gets the same
  // answer as an empty body.
  protocol::RPCRequest garbage;
  garbage.ID = "req-7";
  garbage.Path = "__sign";
  garbage.BodyB64 = "***not base64***";
  EXPECT_EQ(failure(svc->Handle(Context::Background(), garbage)),
            "bad_body_b64: пустое или некорректное тело для подписи");

  // What was signed: the document as it came, detached.
  auto signedDoc = call("__sign", withdrawal, "POST");
  EXPECT_EQ(body(signedDoc), "SIG(" + withdrawal + ")");
  EXPECT_EQ(signedDoc.Reply.Headers.at("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(csp->calls().back().detached);
  // The log carries the document's key figures and its size but not the document; marks=1 matches
  // the single entry in products.
  EXPECT_THAT(log.all(), HasSubstr("info  чз: подписан документ вывода из оборота  thumbprint=ABCDEF action=RETAIL "
                                   "marks=1 bytes=" + std::to_string(withdrawal.size()) + "\n"));

  csp->sign = [](const fakes::FakeCSP::Call&) -> Result<std::string> { return Error::New("sign: tool failed"); };
  // Uses the default GET, so the method plays no part in signing. The signer's own message is kept
  // behind the code.
  EXPECT_EQ(failure(call("__sign", withdrawal)), "sign_failed: sign: tool failed");
}

TEST_F(HandleTest, StatusRefreshAndADisabledService) {
  auto st = call("__status");
  EXPECT_EQ(st.Reply.Status, 200);
  EXPECT_EQ(st.Reply.Headers.at("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(body(st))["inn"], "7701234567");

  auto refreshed = call("__refresh");
  ASSERT_FALSE(refreshed.Err) << failure(refreshed);
  // An explicit refresh signs in without waiting for a 401.
  EXPECT_EQ(signIns.load(), 1);
  EXPECT_FALSE(nlohmann::json::parse(body(refreshed))["last_refresh_at"].get<std::string>().empty());

  // A default configuration is not enabled. Loading it over the active one must switch off every
  // path, the local commands as well as the relay.
  config::Chestnyznak off;
  svc->LoadFromConfig(off);
  for (const char* path : {"__status", "__sign", "__refresh", "__codes_check", "lk/x"}) {
    EXPECT_EQ(failure(call(path)), "chz_disabled: служба ЧЗ не активирована на этом агенте") << path;
  }
}

TEST_F(HandleTest, CodesCheckRequests) {
  // Only the address is set, with no CertTK, so a request that does contain codes fails on that.
  svc->SetMarkingConfig(MarkingConfig{.PermissiveURL = server.URL()});
  // No codes: an empty answer without asking anyone.
  auto empty = call("__codes_check");
  EXPECT_EQ(body(empty), R"({"Results":null,"ReqID":"","ReqTimestamp":""})");
  // Here rfind with position 0 tests for a prefix, as the text after the code comes from the
  // parser. Codes given as a string instead of an array are refused like broken JSON.
  EXPECT_EQ(failure(call("__codes_check", R"({"codes":"abc"})")).rfind("bad_json: ", 0), 0u);
  EXPECT_EQ(failure(call("__codes_check", "{")).rfind("bad_json: ", 0), 0u);
  EXPECT_EQ(failure(call("__codes_check", R"({"codes":["a"]})")).rfind("codes_check_failed: codes/check: нет CertTK", 0),
            0u);
}

TEST_F(HandleTest, ARelayedCallSignsInOnceAfterA401) {
  // The cloud's own authorization and host are given in unusual letter case, because they must be
  // dropped however they are written. The other two headers must get through.
  auto r = call("/lk/documents?limit=1", "", "GET",
                {{"authorization", "Bearer from-cloud"}, {"HOST", "evil"}, {"Accept", "text/csv"}, {"x-trace", "1"}});
  ASSERT_FALSE(r.Err) << failure(r);
  EXPECT_EQ(r.Reply.Status, 200);
  // The echo ends in a space because the relayed body is empty.
  EXPECT_EQ(body(r), "echo GET /api/v3/true-api/lk/documents?limit=1 ");
  EXPECT_EQ(r.Reply.Headers.at("Content-Type"), "text/plain");
  EXPECT_EQ(r.Reply.Headers.at("X-Trace"), "t");
  for (const auto& [name, value] : r.Reply.Headers) EXPECT_FALSE(testhttp::equalFold(name, "Connection")) << name;
  auto sent = relayed();
  // The first attempt carries "stale" and gets the 401; the second carries the token from the one
  // sign-in between them.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer stale");
  EXPECT_EQ(sent[1].Header("Authorization"), "Bearer bearer-1");
  // A count of one shows that the cloud's header was not sent beside the service's own.
  EXPECT_EQ(sent[1].Count("Authorization"), 1);
  EXPECT_EQ(sent[1].Header("Accept"), "text/csv");
  EXPECT_EQ(sent[1].Header("X-Trace"), "1");
  EXPECT_NE(sent[1].Header("Host"), "evil");
  EXPECT_EQ(signIns.load(), 1);
  EXPECT_THAT(log.all(), HasSubstr("warn  чз: 401 от True API — обновляю bearer и повторяю  path=/lk/documents?limit=1"));
  // The new token must not reach the log, even at debug level.
  EXPECT_THAT(log.all(), ::testing::Not(HasSubstr("bearer-1")));

  // A body goes as it came; Accept defaults to JSON; a second 401 is relayed as it is.
  refuseAll = 1;
  auto again = call("doc/create", "{\"a\":1}", "POST");
  // The call starts with bearer-1, is refused, signs in for bearer-2 and is refused again. There
  // is no third attempt, and the 401 reaches the cloud as an ordinary reply, not as an error.
  EXPECT_EQ(again.Reply.Status, 401);
  EXPECT_EQ(body(again), R"({"error":"expired"})");
  EXPECT_EQ(signIns.load(), 2);
  sent = relayed();
  EXPECT_EQ(sent.back().body, "{\"a\":1}");
  EXPECT_EQ(sent.back().Header("Accept"), "application/json");

  // A sign-in that fails after the 401.
  csp->sign = [](const fakes::FakeCSP::Call&) -> Result<std::string> { return Error::New("no key"); };
  // refuseAll is still set, so the call meets a 401 and has to sign in, which now fails at the
  // signer. The caller gets that failure instead of the 401.
  EXPECT_EQ(failure(call("doc/x")).rfind("auth_failed: ", 0), 0u);
}

TEST_F(HandleTest, AWholeURLElsewhereIsRefusedBeforeAnyConnection) {
  // The first target is the configured server itself. Given as a whole URL it has to pass the same
  // check as a foreign host, and it is refused too.
  for (std::string target : {server.URL() + "/api/v3/true-api/x", std::string("https://evil.example/x")}) {
    auto r = call(target);
    ASSERT_TRUE(r.Err) << target;
    EXPECT_EQ(r.Err->Code, "relay_failed");
    EXPECT_THAT(r.Err->Message, HasSubstr("отклонён"));
  }
  // Not even a sign-in was sent, so the target is checked before anything else goes out.
  EXPECT_TRUE(server.Requests().empty());

  protocol::RPCRequest garbage;
  garbage.ID = "req-7";
  garbage.Path = "lk/x";
  garbage.BodyB64 = "%%%";
  // A relayed call also needs a decodable body, and has its own bad_body_b64 answer when it is
  // not.
  EXPECT_EQ(failure(svc->Handle(Context::Background(), garbage)).rfind("bad_body_b64: ", 0), 0u);
}

}  // namespace
}  // namespace vorta::chz
