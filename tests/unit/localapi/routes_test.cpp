/*
 * Checks routing, request decoding and the exact JSON of the local API by passing requests to a
 * Server through the call() helper. Nearly all the servers here are built from an empty
 * ServerConfig, so the expected answers are those a route gives when its stores and providers are
 * absent. Tables of cases drive the broader tests, with the path or case name traced so that a
 * failure can be told apart. Entitlements are the exception: one test supplies a provider, another
 * calls the provider factories without a server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace vorta::localapi {
namespace {

using ::testing::HasSubstr;
using testing::call;
using testing::request;

struct RouteCase {
  const char* path;
  const char* method;
  const char* wrongMethod;
};

// The refused method is not simply GET against POST: PUT and DELETE appear as well, so a route has
// to accept its own method rather than exclude one other.
const RouteCase kRoutes[] = {
    {"/local/v1/entitlements", "GET", "POST"},       {"/local/v1/vskrytie-capture", "POST", "GET"},
    {"/local/v1/catalog", "GET", "POST"},            {"/local/v1/gtin-attribution", "POST", "GET"},
    {"/local/v1/codes-check", "POST", "GET"},        {"/local/v1/lmchz-check", "POST", "GET"},
    {"/local/v1/deduction-notify", "POST", "GET"},   {"/local/v1/chz-sold", "POST", "GET"},
    {"/local/v1/chz-returned", "POST", "PUT"},       {"/local/v1/keg-tap", "POST", "GET"},
    {"/local/v1/keg-pour-notify", "POST", "DELETE"}, {"/local/v1/kegs", "GET", "POST"},
};

TEST(RoutesTest, AnotherMethodGets405AndAnUnknownPath404) {
  Server s(ServerConfig{});
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(r.path);
    // The body is deliberately unparsable. Getting 405 and not 400 shows that the method is judged
    // before the body is decoded.
    Response w = call(s, request(r.wrongMethod, r.path, "{not even json"));
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.body, "{\"error\":\"method not allowed\"}\n");
  }
  // Paths match exactly: a trailing slash or the bare prefix is a different path and finds no
  // route.
  EXPECT_EQ(call(s, request("GET", "/local/v1/kegs/")).status, 404);
  EXPECT_EQ(call(s, request("GET", "/local/v1")).status, 404);
}

// The EGAIS-only setup: no marking dependencies, no entitlements provider.
TEST(RoutesTest, AnswersWithoutTheirPrerequisites) {
  struct Case {
    const char* path;
    const char* method;
    std::string body;
    int status;
    const char* answer;
  };
  // A missing dependency shows in one of two ways. Some routes refuse with 404 or 503; others
  // succeed with an empty result, so that a quantity of 3 without any stock is a shortfall of 3,
  // and two pour rows still give two result rows. Input rules hold regardless: a quantity of 0 or
  // an empty ki is a 400 even though there is no store or module to ask.
  const Case cases[] = {
      {"/local/v1/entitlements", "GET", "", 404, R"({"error":"entitlements unavailable"})"},
      {"/local/v1/vskrytie-capture", "POST", R"({"exciseStamp":"x"})", 503, R"({"error":"vskrytie unavailable"})"},
      {"/local/v1/catalog", "GET", "", 200, R"({"version":"","fetchedAt":"","products":[]})"},
      {"/local/v1/gtin-attribution", "POST", R"({"productGuid":"p1","qty":3})", 200,
       R"({"allocations":[],"shortfall":3})"},
      {"/local/v1/gtin-attribution", "POST", R"({"productGuid":"p1","qty":0})", 400,
       R"({"error":"productGuid and positive qty required"})"},
      {"/local/v1/lmchz-check", "POST", R"({"ki":""})", 400, R"({"error":"ki required"})"},
      {"/local/v1/deduction-notify", "POST", R"({"orderId":"o","chequeId":"c","positions":[{"gtin":"1"}]})", 200,
       R"({"ok":true,"replay":false})"},
      {"/local/v1/chz-sold", "POST", R"({"cisList":["a"]})", 200, R"({"ok":true,"relayed":false})"},
      {"/local/v1/chz-returned", "POST", R"({"cisList":["a"]})", 200, R"({"ok":true,"relayed":false})"},
      {"/local/v1/keg-tap", "POST", R"({"code":"x"})", 503, R"({"error":"kegs unavailable"})"},
      {"/local/v1/keg-pour-notify", "POST", R"({"rows":[{"tapId":"1"},{"tapId":"2"}]})", 200,
       R"({"rows":[{"warn":false,"exceeded":false,"remainingL":0},{"warn":false,"exceeded":false,"remainingL":0}]})"},
      {"/local/v1/kegs", "GET", "", 200, R"({"kegs":[]})"},
  };
  Server s(ServerConfig{});
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.path) + " " + tc.body);
    Response w = call(s, request(tc.method, tc.path, tc.body));
    EXPECT_EQ(w.status, tc.status);
    EXPECT_EQ(w.body, std::string(tc.answer) + "\n");
    // Stops the test here if there are no headers, since the next lines index the first one.
    ASSERT_FALSE(w.headers.empty());
    EXPECT_EQ(w.headers[0].name, "Content-Type");
    EXPECT_EQ(w.headers[0].value, "application/json");
  }
}

TEST(RoutesTest, EntitlementsComeFromTheProviderOnEveryRequest) {
  // Counts provider calls to show that nothing is cached: a change in reachability must be visible
  // on the next request.
  int calls = 0;
  Server s(ServerConfig{.entProv = [&calls] {
    ++calls;
    // Filled in by position: the mode, then enabled and utmReachable for egais, then enabled and
    // cloudAuth for chz.
    return Entitlements{"relay", {true, false}, {true, true}};
  }});
  for (int i = 0; i < 2; ++i) {
    Response w = call(s, request("GET", "/local/v1/entitlements"));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body,
              R"({"mode":"relay","egais":{"enabled":true,"utmReachable":false},"chz":{"enabled":true,"cloudAuth":true}})"
              "\n");
  }
  EXPECT_EQ(calls, 2);
}

TEST(RoutesTest, EntitlementsProvidersOfTheTwoSetups) {
  config::Config cfg;
  // An identifier made only of spaces counts as absent, so egais is reported as not enabled.
  cfg.session.fsrar_id = "  ";
  cfg.chestnyznak.mode = "relay";
  cfg.chestnyznak.relay_key = "k";
  // The factory returns a function, which is called at once here. Its second argument comes out as
  // utmReachable, while the chz flags follow from the configured mode and key.
  Entitlements m = MarkingEntitlements(cfg, true)();
  EXPECT_EQ(m.mode, "relay");
  EXPECT_FALSE(m.egais.enabled) << "a blank FSRAR identifier";
  EXPECT_TRUE(m.egais.utmReachable);
  EXPECT_TRUE(m.chz.enabled);
  EXPECT_TRUE(m.chz.cloudAuth);

  cfg.session.fsrar_id = "030000000001";
  // The same configuration, still with a relay mode and key, now reports chz as disabled: this
  // setup passes the mode on but does not derive the chz flags from it.
  Entitlements e = EgaisOnlyEntitlements(cfg, false)();
  EXPECT_EQ(e.mode, "relay");
  EXPECT_TRUE(e.egais.enabled);
  EXPECT_FALSE(e.egais.utmReachable);
  EXPECT_FALSE(e.chz.enabled);
  EXPECT_FALSE(e.chz.cloudAuth);
}

// decodeBody's rules, seen through /local/v1/lmchz-check (which answers 400 "ki required" for a
// body that decoded but holds no code).
TEST(RoutesTest, RequestBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool tooLarge;
    const char* answer;
  };
  // Balanced arrays nested 10 and 100 deep. The first is accepted inside an unknown key and the
  // second refused, so the depth limit lies between them and also applies to values that are
  // otherwise ignored.
  const std::string depth10 = std::string(10, '[') + std::string(10, ']');
  const std::string depth100 = std::string(100, '[') + std::string(100, ']');
  // The status is 400 throughout, so the error text is what separates the outcomes: "ki required"
  // means the body was decoded, "invalid json" means it was not.
  const Case cases[] = {
      {"null leaves every field empty", "null", false, R"({"error":"ki required"})"},
      {"unknown keys are ignored", R"({"other":1,"ki":""})", false, R"({"error":"ki required"})"},
      {"only the first value is read", R"({"ki":""} and then garbage)", false, R"({"error":"ki required"})"},
      {"moderate nesting elsewhere", R"({"x":)" + depth10 + R"(,"ki":""})", false, R"({"error":"ki required"})"},
      {"empty body", "", false, R"({"error":"invalid json"})"},
      {"not JSON", "ki=1", false, R"({"error":"invalid json"})"},
      {"wrong type", R"({"ki":5})", false, R"({"error":"invalid json"})"},
      {"top-level array", R"(["ki"])", false, R"({"error":"invalid json"})"},
      {"invalid UTF-8", "{\"ki\":\"\xc3\x28\"}", false, R"({"error":"invalid json"})"},
      {"deep nesting", R"({"x":)" + depth100 + "}", false, R"({"error":"invalid json"})"},
      {"over 1 MiB", R"({"ki":"")", true, R"({"error":"invalid json"})"},
  };
  Server s(ServerConfig{});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request r = request("POST", "/local/v1/lmchz-check", tc.body);
    // The size is reported to the route as a flag on the request, so the test needs no body of
    // that length.
    r.bodyTooLarge = tc.tooLarge;
    Response w = call(s, r);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, std::string(tc.answer) + "\n");
  }
}

TEST(RoutesTest, AnswersEscapeMarkupCharactersAndEndWithOneLineBreak) {
  Server s(ServerConfig{});
  Response w = call(s, request("POST", "/local/v1/codes-check", R"({"codes":["<a&b>", "\u00e9"]})"));
  EXPECT_EQ(w.status, 200);
  EXPECT_THAT(w.body, HasSubstr(R"("cis":"\u003ca\u0026b\u003e")"));
  EXPECT_THAT(w.body, HasSubstr("\"cis\":\"\xc3\xa9\""));
  EXPECT_EQ(w.body.back(), '\n');
  // Together with the line above this allows exactly one line break at the end.
  EXPECT_NE(w.body[w.body.size() - 2], '\n');
}

}  // namespace
}  // namespace vorta::localapi
