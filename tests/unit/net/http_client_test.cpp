/*
 * Drives HttpClient::Do against a scripted loopback server that records requests and counts
 * connections. The tests follow a transfer from the request on the wire through the answer to
 * failures, limits and shared use, and end with the spelling of header names. They fix one
 * contract: Do gives an error when no complete answer head arrived, and otherwise a value,
 * whatever the status. A body that breaks off later is reported in bodyErr, and one stopped by the
 * caller's limit in truncated. Timing checks use bounds wide enough for a busy machine but well
 * below the timeout that would hide a wait.
 */
#include "net/http_client.h"
#include "common/test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/test_http_server.h"

namespace vorta::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorta::testhttp::ClosedPort;
using vorta::testhttp::Script;
using vorta::testhttp::TestHttpServer;
using vorta::testhttp::TestRequest;

Clock::duration elapsedSince(Clock::time_point t0) { return Clock::now() - t0; }

// Only the URL is set; the method stays at its default, which the failure tests expect to be
// reported as GET.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// ---- What goes on the wire ----------------------------------------------------------------

struct SendCase {
  const char* name;
  std::string method;
  std::string body;
  std::string wantMethod;
  // nullopt means the header must be absent, which differs from a length of 0: a PUT without a
  // body announces 0, a DELETE without one sends no length.
  std::optional<std::string> wantContentLength;
};

TEST(HttpClientSend, MethodBodyAndLength) {
  const SendCase cases[] = {
      {"plain GET", "GET", "", "GET", std::nullopt},
      {"empty method is GET", "", "", "GET", std::nullopt},
      {"GET with a body", "GET", "abc", "GET", "3"},
      {"POST", "POST", "<xml/>", "POST", "6"},
      {"PUT without body", "PUT", "", "PUT", "0"},
      {"DELETE", "DELETE", "", "DELETE", std::nullopt},
      {"PATCH", "PATCH", "x", "PATCH", "1"},
  };
  TestHttpServer srv([](const TestRequest&) { return Script::Reply(200, "ok"); });
  HttpClient c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpRequest req = get(srv.URL() + "/opt/out?x=1");
    req.method = tc.method;
    req.body = tc.body;
    auto r = c.Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    // One server serves the whole table and keeps what it received, so the last entry belongs to
    // this case.
    TestRequest seen = srv.Requests().back();
    EXPECT_EQ(seen.method, tc.wantMethod);
    EXPECT_EQ(seen.target, "/opt/out?x=1");
    EXPECT_EQ(seen.body, tc.body);
    EXPECT_EQ(seen.Header("Content-Length"), tc.wantContentLength);
    // No defaults of the client's own are added behind the caller's back.
    EXPECT_EQ(seen.Header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen.Header("Accept"), std::nullopt);
    EXPECT_EQ(seen.Header("Expect"), std::nullopt);
  }
}

TEST(HttpClientSend, HeadersInOrderAndReplacingDefaults) {
  TestHttpServer srv([](const TestRequest&) { return Script::Reply(200, ""); });
  HttpClient c;
  // The dot segments show that the path is not resolved before sending; otherwise the server would
  // see /b.
  HttpRequest req = get(srv.URL() + "/a/../b");
  req.method = "POST";
  req.body = std::string(3u << 20, 'b');  // large enough that a client might ask for 100-continue
  req.headers = {{"X-One", "1"},
                 {"Content-Type", "application/xml"},
                 {"X-Empty", ""},
                 {"X-Two", "2"},
                 {"Host", "utm.example"}};
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  TestRequest seen = srv.Requests().back();
  EXPECT_EQ(seen.target, "/a/../b");  // sent as given
  EXPECT_EQ(seen.Header("Content-Type"), "application/xml");
  // A count of one shows that the caller's value took the place of any default instead of joining
  // it. The Host check below does the same for a header the client would otherwise derive from the
  // URL.
  EXPECT_EQ(seen.Count("Content-Type"), 1);
  // A header with an empty value must still be sent, not dropped; a missing one would compare as
  // nullopt.
  EXPECT_EQ(seen.Header("X-Empty"), "");
  EXPECT_EQ(seen.Header("Host"), "utm.example");
  EXPECT_EQ(seen.Count("Host"), 1);
  EXPECT_EQ(seen.body.size(), 3u << 20);
  std::vector<std::string> order;
  for (const auto& [n, v] : seen.headers) {
    // rfind with position 0 tests for a prefix. It leaves out Content-Type, Host and whatever the
    // client adds, so only the order of the caller's X- headers is compared.
    if (n.rfind("X-", 0) == 0) order.push_back(n);
  }
  EXPECT_THAT(order, ::testing::ElementsAre("X-One", "X-Empty", "X-Two"));
}

TEST(HttpClientSend, BadRequestsNeverLeave) {
  TestHttpServer srv([](const TestRequest&) { return Script::Reply(200, ""); });
  HttpClient c;
  struct Case {
    const char* name;
    // The requests below are filled by position: method, URL, headers, body, then two members left
    // at their empty values. Reordering the fields of HttpRequest would shift these cases.
    HttpRequest req;
    const char* want;
  } cases[] = {
      {"method with space", {"GE T", srv.URL() + "/", {}, "", {}, {}}, "invalid method"},
      {"header injection", {"GET", srv.URL() + "/", {{"X-A", "1\r\nX-B: 2"}}, "", {}, {}},
       "invalid header field value for \"X-A\""},
      {"bad header name", {"GET", srv.URL() + "/", {{"X A", "1"}}, "", {}, {}},
       "invalid header field name"},
      {"not a URL", {"GET", "::nope", {}, "", {}, {}}, "parse"},
      {"other scheme", {"GET", "ftp://127.0.0.1/", {}, "", {}, {}}, "unsupported protocol scheme"},
      {"port out of range", {"GET", "http://127.0.0.1:99999999999999999999/", {}, "", {}, {}}, "invalid port"},
      {"no host", {"GET", "http:///path", {}, "", {}, {}}, "no host"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c.Do(Context::Background(), tc.req);
    ASSERT_FALSE(r);
    // Only the telling part of the message is matched, so its wording around that part may change.
    EXPECT_THAT(r.error().Message(), HasSubstr(tc.want));
  }
  // The first three cases point at this server, so the count speaks for them: the request was
  // refused before sending. The others fail on their URL.
  EXPECT_EQ(srv.Requests().size(), 0u);
}

// ---- What comes back ------------------------------------------------------------------------

TEST(HttpClientAnswer, StatusAndCanonicalHeaders) {
  // The names are sent in mixed spelling on purpose; the lookups below succeed only if the client
  // stores them in canonical form.
  TestHttpServer srv([](const TestRequest&) {
    Script s = Script::Reply(404, "nope",
                             {{"content-type", "text/plain"},
                              {"x-multi", "a"},
                              {"X-MULTI", "b"},
                              {"x-served-from-cache", "1"},
                              {"X-Empty", ""}});
    s.reason = "Not Found";
    return s;
  });
  HttpClient c;
  auto r = c.Do(Context::Background(), get(srv.URL() + "/x"));
  ASSERT_TRUE(r) << r.error().Message();  // a non-200 status is an answer, not an error
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nope");
  EXPECT_EQ(r->headers.at("Content-Type"), "text/plain");
  // at() gives the first value of a repeated header, while Values() gives both in order of arrival
  // and accepts the name in another case.
  EXPECT_EQ(r->headers.at("X-Multi"), "a");
  EXPECT_EQ(r->headers.at("X-Served-From-Cache"), "1");
  EXPECT_EQ(r->headers.at("X-Empty"), "");
  EXPECT_THAT(r->Values("x-multi"), ::testing::ElementsAre("a", "b"));
  EXPECT_FALSE(r->truncated);
  EXPECT_FALSE(r->bodyErr);
}

TEST(HttpClientAnswer, LargeBodyReadWhole) {
  std::string big(5u << 20, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values before repeating, zero bytes and line
  // breaks included, so a body handled as text would not survive.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  for (bool withLength : {true, false}) {
    SCOPED_TRACE(withLength ? "with Content-Length" : "until close");
    TestHttpServer srv([&](const TestRequest&) {
      Script s = Script::Reply(200, big);
      // Without an announced length the body ends where the server closes the connection, and that
      // close must count as a normal end, not a truncation.
      s.contentLength = withLength;
      return s;
    });
    HttpClient c;
    auto r = c.Do(Context::Background(), get(srv.URL() + "/big"));
    ASSERT_TRUE(r) << r.error().Message();
    // EXPECT_EQ would print the contents of these 5 MiB strings on a mismatch.
    EXPECT_TRUE(r->body == big);
    EXPECT_FALSE(r->truncated);
  }
}

TEST(HttpClientAnswer, LimitedRead) {
  struct Case {
    const char* name;
    size_t bodySize;
    bool withLength;
    bool stallAfterBody;  // the server keeps the connection open after what it sent
    size_t limit;
    size_t wantSize;
    // Reaching the limit counts as truncated unless the announced length shows that nothing
    // follows. 2048 bytes of an announced 2048 are complete; the same 2048 without a length are
    // marked truncated, because the client cannot know whether more would come.
    bool wantTruncated;
  } cases[] = {
      {"longer than the limit", 10u << 20, true, false, 2048, 2048, true},
      {"exactly the limit, length announced", 2048, true, false, 2048, 2048, false},
      {"shorter than the limit", 100, true, false, 2048, 100, false},
      {"unannounced length, limit reached, server silent after", 2048, false, true, 2048, 2048,
       true},
      {"limit zero", 10, true, false, 0, 0, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestHttpServer srv([&](const TestRequest&) {
      Script s = Script::Reply(200, std::string(tc.bodySize, 'v'));
      s.contentLength = tc.withLength;
      if (tc.stallAfterBody) s.then = Script::Then::Stall;
      return s;
    });
    HttpClient c(HttpClientOptions{.timeout = 5s});
    HttpRequest req = get(srv.URL() + "/info/version");
    // Zero is a real limit, not a way to say unlimited: 10 bytes on offer give an empty, truncated
    // body. A request that leaves bodyLimit unset reads the body whole, as the test above shows.
    req.bodyLimit = tc.limit;
    auto t0 = Clock::now();
    auto r = c.Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    // If the client waited for the silent server it would run into its 5 s timeout, so staying
    // under 2 s shows that it stops reading once the limit is reached.
    EXPECT_LT(elapsedSince(t0), 2s);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), tc.wantSize);
    EXPECT_EQ(r->truncated, tc.wantTruncated);
    // Stopping at the caller's own limit is not a failure of the body.
    EXPECT_FALSE(r->bodyErr);
  }
}

// ---- Failures, limits and cancellation -------------------------------------------------------

TEST(HttpClientFail, NoCompleteAnswerIsAnError) {
  struct Case {
    const char* name;
    Script script;
    const char* want;
  } cases[] = {
      {"reset before the answer", Script::ResetNow(), "reset"},
      {"not HTTP", [] {
         Script s;
         s.raw = "SSH-2.0-OpenSSH\r\n";
         return s;
       }(),
       ""},
      {"headers cut off", [] {
         Script s = Script::Reply(200, "x", {{"X-A", "1"}});
         // The body is a single byte, so a cut at 20 falls inside the head, before the blank line
         // that would end it.
         s.cutAt = 20;
         s.then = Script::Then::Close;
         return s;
       }(),
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestHttpServer srv([&](const TestRequest&) { return tc.script; });
    HttpClient c(HttpClientOptions{.timeout = 2s});
    std::string url = srv.URL() + "/info/version";
    auto r = c.Do(Context::Background(), get(url));
    ASSERT_FALSE(r);
    // Method and URL come first, so a log line names the request without help from the caller.
    EXPECT_THAT(r.error().Message(), StartsWith("GET " + url + ": "));
    EXPECT_THAT(r.error().Message(), HasSubstr(tc.want));
  }
}

TEST(HttpClientFail, ClosedPortNamesTheAddress) {
  HttpClient c;
  std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/info/version";
  auto r = c.Do(Context::Background(), get(url));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("GET " + url + ": "));
  EXPECT_THAT(r.error().Message(), HasSubstr("127.0.0.1"));
}

TEST(HttpClientFail, BodyBreakingOffKeepsStatusAndHeaders) {
  TestHttpServer srv([](const TestRequest&) {
    Script s = Script::Reply(200, std::string(1000, 'x'), {{"X-Doc", "1"}});
    // The cut has to fall after the head and before the end of the 1000-byte body; inside the head
    // it would turn this into the failure of the test before last.
    s.cutAt = 200;
    s.then = Script::Then::Reset;
    return s;
  });
  HttpClient c;
  auto r = c.Do(Context::Background(), get(srv.URL() + "/opt/out/T/1"));
  // The head arrived, so Do succeeds; callers that need the whole body must look at bodyErr as
  // well.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.at("X-Doc"), "1");
  ASSERT_TRUE(r->bodyErr);
  EXPECT_THAT(r->bodyErr->Message(), StartsWith("GET " + srv.URL() + "/opt/out/T/1: "));
  // Only an upper bound is possible, since a reset may discard bytes that arrived but were not yet
  // read.
  EXPECT_LT(r->body.size(), 1000u);
}

// A server that never answers (or stalls in the middle of the body) is left when any limit ends.
TEST(HttpClientFail, LimitsEndAStalledTransfer) {
  enum class Stall { BeforeAnswer, InBody };
  enum class Limit { ClientTimeout, RequestTimeout, ContextDeadline };
  // Two places to stall times three kinds of limit give six runs, with one server shared by the
  // three limits of a stall.
  for (Stall stall : {Stall::BeforeAnswer, Stall::InBody}) {
    TestHttpServer srv([&](const TestRequest&) {
      if (stall == Stall::BeforeAnswer) return Script::Silent();
      Script s = Script::Reply(200, std::string(100, 'x'));
      s.cutAt = 60;
      s.then = Script::Then::Stall;
      return s;
    });
    for (Limit limit : {Limit::ClientTimeout, Limit::RequestTimeout, Limit::ContextDeadline}) {
      // The tens digit is the stall and the units digit the limit, so 12 means a stall in the body
      // ended by the context deadline.
      SCOPED_TRACE(static_cast<int>(stall) * 10 + static_cast<int>(limit));
      // Just one of the three limits is set to 150 ms in a run; the others keep their defaults, so
      // the short one has to be what ends the transfer.
      HttpClientOptions opts;
      if (limit == Limit::ClientTimeout) opts.timeout = 150ms;
      HttpClient c(opts);
      HttpRequest req = get(srv.URL() + "/info/version");
      if (limit == Limit::RequestTimeout) req.timeout = 150ms;
      Ctx ctx = Context::Background();
      // Stays empty unless the context deadline is under test, hence the check before it is called
      // at the end.
      CancelFn cancel;
      if (limit == Limit::ContextDeadline) std::tie(ctx, cancel) = WithTimeout(ctx, 150ms);
      auto t0 = Clock::now();
      auto r = c.Do(ctx, req);
      auto took = elapsedSince(t0);
      // The lower bound sits 10 ms under the limit because timers round and a context deadline
      // starts running shortly before t0 is taken.
      EXPECT_GE(took, 140ms);
      EXPECT_LT(took, 900ms);
      // A stall before the answer fails the call, and one in the body shows up in bodyErr; both
      // are folded into one error. If neither is set, the placeholder makes the check below fail
      // with a readable message.
      Error err = r ? r->bodyErr.value_or(Error::New("no error")) : r.error();
      EXPECT_EQ(r.has_value(), stall == Stall::InBody);
      // The three limits report the same error, so a caller need not know which of them ended the
      // transfer.
      EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
      if (cancel) cancel();
    }
  }
}

TEST(HttpClientFail, CancelStopsAStalledTransferAtOnce) {
  TestHttpServer srv([](const TestRequest&) { return Script::Silent(); });
  // The timeout is far beyond the length of the test, so only the cancel can end the transfer in
  // time.
  HttpClient c(HttpClientOptions{.timeout = 30s});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init capture gives the thread its own copy of cancel. A jthread joins when it is
  // destroyed, so an assertion that returns early does not leave the thread running.
  std::jthread canceller([cancel = cancel] {
    // The pause gives Do time to send the request and start waiting; a cancel before that would
    // repeat the next test.
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto t0 = Clock::now();
  auto r = c.Do(ctx, get(srv.URL() + "/info/version"));
  auto took = elapsedSince(t0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
  EXPECT_THAT(r.error().Message(), HasSubstr("context canceled"));
  // The connection is closed at once, not at the next tick of some timer.
  EXPECT_LT(took, 400ms);
}

TEST(HttpClientFail, AlreadyEndedContextSendsNothing) {
  TestHttpServer srv([](const TestRequest&) { return Script::Reply(200, ""); });
  HttpClient c;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = c.Do(ctx, get(srv.URL() + "/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  // Stronger than an empty list of requests: not even a connection was opened.
  EXPECT_EQ(srv.Connections(), 0);
}

// ---- Sharing ----------------------------------------------------------------------------------

TEST(HttpClientShare, SequentialRequestsReuseTheConnection) {
  TestHttpServer srv([](const TestRequest&) { return Script::Reply(200, "x"); });
  HttpClient c;
  for (int i = 0; i < 5; ++i) {
    auto r = c.Do(Context::Background(), get(srv.URL() + "/"));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Five requests in a row share one connection, so an answer that was read to its end must leave
  // the connection open for the next request.
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(HttpClientShare, ManyTasksAtOnce) {
  TestHttpServer srv([](const TestRequest& q) { return Script::Reply(200, q.target); });
  HttpClient c(HttpClientOptions{.timeout = 10s});
  std::atomic<int> good{0};
  {
    // The inner block ends before the counter is read, and its end joins the threads.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop moves on while the threads run.
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          // The path is unique, such as /3/17 for thread 3 and request 17, and the server echoes
          // it, so an answer delivered to the wrong thread would not match.
          std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
          auto r = c.Do(Context::Background(), get(srv.URL() + path));
          if (r && r->body == path) good.fetch_add(1);
        }
      });
    }
  }
  // 8 threads with 20 requests apiece make 160. Counting in the threads and checking here keeps
  // the expectations on the test's own thread.
  EXPECT_EQ(good.load(), 160);
  // One connection per thread plus four to spare; without reuse there would be about 160.
  EXPECT_LE(srv.Connections(), 8 + 4);
}

TEST(HttpClientShare, LoopbackBypassesTheEnvironmentProxy) {
  TestHttpServer srv([](const TestRequest&) { return Script::Reply(200, "direct"); });
  // The proxy address leads to a closed port, so a request sent through it would fail and a
  // success proves the direct way.
  std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  testutil::SetEnv("http_proxy", dead.c_str());
  testutil::SetEnv("HTTP_PROXY", dead.c_str());
  // Created after the variables are set, so they are visible whether the client reads them on
  // construction or on each request.
  HttpClient c;
  // The exemption is checked for the literal address and then for the name localhost, which a
  // comparison of addresses alone would miss.
  auto viaIP = c.Do(Context::Background(), get(srv.URL() + "/"));
  auto viaName =
      c.Do(Context::Background(), get("http://localhost:" + std::to_string(srv.Port()) + "/"));
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // dead proxy set for later tests in the process.
  testutil::UnsetEnv("http_proxy");
  testutil::UnsetEnv("HTTP_PROXY");
  ASSERT_TRUE(viaIP) << viaIP.error().Message();
  EXPECT_EQ(viaIP->body, "direct");
  ASSERT_TRUE(viaName) << viaName.error().Message();
  EXPECT_EQ(viaName->body, "direct");
}

// ---- Header names -----------------------------------------------------------------------------

TEST(CanonicalHeaderKey, CommonForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-served-from-cache", "X-Served-From-Cache"},
      {"host", "Host"},
      {"etag", "Etag"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x_y", "X_y"},
      {"bad name", "bad name"},  // not a token: left as it is
      {"", ""},
  };
  // The first letter and any letter after a hyphen become capitals and the rest small, so etag
  // gives Etag. An underscore does not start a new word: x_y gives X_y.
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

}  // namespace
}  // namespace vorta::net
