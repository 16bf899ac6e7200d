/*
 * Runs the UTM HTTP client against scripted loopback servers and checks what goes out on the wire
 * and what comes back. Do sends one request and gives status, headers and body, or an error whose
 * first words name the stage that failed. Reachable asks for /info/version and boils the reply
 * down to a version text or an error. The two text helpers for version replies, extractVersion and
 * looksLikeVersion, are checked on plain strings without a server.
 */
#include "utm/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/test_http_server.h"
#include "utm/version.h"

namespace vorta::utm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorta::testhttp::ClosedPort;
using vorta::testhttp::Script;
using vorta::testhttp::TestHttpServer;
using vorta::testhttp::TestRequest;

TEST(UtmDo, PathHeadersAndBody) {
  TestHttpServer srv([](const TestRequest&) {
    return Script::Reply(404, "<err/>", {{"content-type", "text/xml"}, {"x-a", "1"}, {"X-A", "2"}});
  });
  Client c = NewClient(srv.URL() + "//");
  // Trailing slashes of the base URL are dropped, so joining it with a path cannot double them.
  EXPECT_EQ(c.BaseURL, srv.URL());
  // The path lacks its leading slash, which Do adds, and its query must survive the joining. The
  // caller's two Host headers differ in case to show that the name is matched whatever its
  // spelling.
  auto r = c.Do(Context::Background(), "POST", "opt/out?refresh=1",
                {{"HOST", "evil.example"},
                 {"content-type", "application/xml"},
                 {"x-request-id", "42"},
                 {"hOsT", "evil2.example"}},
                "<doc/>");
  ASSERT_TRUE(r) << r.error().Message();
  // A non-200 status is an answer, not an error.
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "<err/>");
  // Response names are put into canonical case. The server sent x-a: 1 and X-A: 2, and the first
  // value is found under X-A.
  EXPECT_THAT(r->headers,
              ::testing::IsSupersetOf(Headers{{"Content-Type", "text/xml"}, {"X-A", "1"}}));
  EXPECT_EQ(r->headers.count("content-type"), 0u);

  TestRequest seen = srv.Requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/opt/out?refresh=1");
  // The host comes from the base URL; neither of the caller's two values gets through.
  EXPECT_EQ(seen.Header("Host"), "127.0.0.1:" + std::to_string(srv.Port()));
  EXPECT_EQ(seen.Count("Host"), 1);
  EXPECT_EQ(seen.Header("Content-Type"), "application/xml");
  EXPECT_EQ(seen.Header("X-Request-Id"), "42");
  // Walks the names as received to check their spelling: x-request-id has to arrive as
  // X-Request-Id.
  bool canonical = false;
  for (const auto& [n, v] : seen.headers) canonical = canonical || n == "X-Request-Id";
  EXPECT_TRUE(canonical);
  EXPECT_EQ(seen.body, "<doc/>");
}

// A body read up to a limit stops there and says so; one that fits is whole.
TEST(UtmDo, BodyLimit) {
  // The path picks the length: 100000 bytes lie far over the limit of 1001, 10 bytes well under
  // it.
  TestHttpServer srv([](const TestRequest& r) { return Script::Reply(200, std::string(r.target == "/big" ? 100000 : 10, 'x')); });
  Client c = NewClient(srv.URL());
  auto big = c.Do(Context::Background(), "GET", "/big", {}, {}, DoOptions{.bodyLimit = 1001});
  ASSERT_TRUE(big) << big.error().Message();
  // Reaching the limit is no error; a caller that needs the whole body has to look at this flag.
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(big->body.size(), 1001u);
  auto small = c.Do(Context::Background(), "GET", "/small", {}, {}, DoOptions{.bodyLimit = 1001});
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->truncated);
  EXPECT_EQ(small->body.size(), 10u);
}

TEST(UtmDo, EmptyPathAndEmptyBody) {
  TestHttpServer srv([](const TestRequest&) { return Script::Reply(200, "x"); });
  Client c = NewClient(srv.URL());
  auto r = c.Do(Context::Background(), "DELETE", "", {}, "");
  ASSERT_TRUE(r) << r.error().Message();
  TestRequest seen = srv.Requests().at(0);
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.target, "/");
  // An empty body sends no Content-Length at all, not even a zero, and the empty path above became
  // a single slash.
  EXPECT_EQ(seen.Header("Content-Length"), std::nullopt);
}

// The prefix tells how far a request got: "build request" before anything was sent, "utm http"
// when no answer came, "read utm response" when the answer began but its body broke off. The last
// two also name the method.
TEST(UtmDo, ErrorTexts) {
  // Resets the connection part way through a 500-byte body, so the status arrives and the reading
  // of the body fails.
  TestHttpServer cutBody([](const TestRequest&) {
    Script s = Script::Reply(200, std::string(500, 'd'));
    s.cutAt = 100;
    s.then = Script::Then::Reset;
    return s;
  });
  TestHttpServer silent([](const TestRequest&) { return Script::Silent(); });
  struct Case {
    const char* name;
    std::string base;
    std::string method;
    std::string want;
  } cases[] = {
      {"bad method", cutBody.URL(), "GE T", "build request: "},
      {"bad base URL", "not a url", "GET", "build request: "},
      {"closed port", "http://127.0.0.1:" + std::to_string(ClosedPort()), "GET", "utm http: GET "},
      {"silent UTM", silent.URL(), "GET", "utm http: GET "},
      {"body broken off", cutBody.URL(), "GET", "read utm response: GET "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The 300 ms limit is what ends the silent case, since that server gives no answer.
    Client c = NewClient(tc.base, 300ms);
    auto r = c.Do(Context::Background(), tc.method, "/opt/out/WayBill_v4/1", {}, "");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith(tc.want));
  }
}

TEST(UtmDo, ContextEndStopsTheRequest) {
  TestHttpServer srv([](const TestRequest&) { return Script::Silent(); });
  Client c = NewClient(srv.URL());
  // The client keeps its own default limit here; the shorter one of the context has to win.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto t0 = Clock::now();
  auto r = c.Do(ctx, "GET", "/opt/out", {}, "");
  EXPECT_LT(Clock::now() - t0, 1s);
  ASSERT_FALSE(r);
  // The cause stays reachable through the wrapped error, so callers can test for a deadline
  // without reading the text.
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
}

// One server answer and what Reachable makes of it. The last field holds the version when
// reachable is true and otherwise the whole error message.
struct ReachCase {
  const char* name;
  int status;
  std::string body;
  bool reachable;
  std::string versionOrError;
};

// Unlike Do, Reachable turns a status such as 404 or 500 into an error, and that error leaves the
// body out. With status 200 it accepts text that is no version at all.
TEST(UtmReachable, Answers) {
  const ReachCase cases[] = {
      {"version element", 200, "<version>4.2.0</version>", true, "4.2.0"},
      {"plain text with spaces", 200, "  4.2.0 \r\n", true, "4.2.0"},
      {"XML declaration first", 200, "<?xml version=\"1.0\"?><version>4.2.0</version>", true,
       "<version>4.2.0"},
      // Reachable takes the body whole, without the length limit or the pattern of a probe.
      {"long reply", 200, std::string(300, '9'), true, std::string(300, '9')},
      {"not a version", 200, "hello", true, "hello"},
      {"server error", 500, "boom", false, "HTTP 500"},
      {"not found", 404, "", false, "HTTP 404"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestHttpServer srv([&](const TestRequest&) { return Script::Reply(tc.status, tc.body); });
    Client c = NewClient(srv.URL());
    auto r = c.Reachable(Context::Background());
    EXPECT_EQ(srv.Requests().at(0).target, "/info/version");
    ASSERT_EQ(r.has_value(), tc.reachable);
    EXPECT_EQ(r ? *r : r.error().Message(), tc.versionOrError);
  }
}

TEST(UtmReachable, SilentUTMEndsAtItsDeadline) {
  TestHttpServer srv([](const TestRequest&) { return Script::Silent(); });
  Client c = NewClient(srv.URL());
  // Reachable has a deadline of its own, kept in the client; the background context sets none.
  c.ReachableTimeout = 150ms;
  auto t0 = Clock::now();
  auto r = c.Reachable(Context::Background());
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("utm http: "));
  // The lower bound shows that the call really waited; the 10 ms below the deadline allow for
  // coarse timers.
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 1s);
}

// When the text holds a version tag, the result runs from behind the first closing bracket to the
// last end tag, with blanks trimmed. After an XML declaration that first bracket belongs to the
// declaration, so the opening version tag stays in the result. If the bounds are missing or in the
// wrong order, the text comes back unchanged.
TEST(UtmVersion, Extract) {
  const std::pair<std::string, std::string> cases[] = {
      {"4.2.0", "4.2.0"},
      {"<version>4.2.0</version>", "4.2.0"},
      {"<version> 4.2.0 </version>", "4.2.0"},
      {"<?xml version=\"1.0\"?>\n<version>4.2.0</version>", "<version>4.2.0"},
      {"<version", "<version"},                  // no ">"
      {"</x><version>", "</x><version>"},        // ">" after the last "</"
      {"<versionX>3.0</versionX>", "3.0"},
      {"plain <b>text</b>", "plain <b>text</b>"},  // no "<version": unchanged
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extractVersion(in), want) << in;
}

// A text passes in two ways: with number, dot, number at its very start, whatever follows, or with
// a version element further on. A lone 4 has no dot and fails.
TEST(UtmVersion, Pattern) {
  const std::pair<const char*, bool> cases[] = {
      {"4.2", true},
      {"4.2.0", true},
      {"4.2.0-rc1 build 7", true},
      {"10.20.30.40", true},
      {"4", false},
      {"v4.2.0", false},  // the anchor binds the number to the start
      {"x <version>1</version>", true},
      {"<!DOCTYPE html><html>", false},
      {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(looksLikeVersion(in), want) << in;
}

}  // namespace
}  // namespace vorta::utm
