// How the client keeps, drops and replaces its connections.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/test_http_server.h"
#include "net/http_client.h"

namespace vorta::net {
namespace {

using namespace std::chrono_literals;
using vorta::testhttp::Script;
using vorta::testhttp::TestHttpServer;
using vorta::testhttp::TestRequest;

HttpRequest request(const std::string& method, const std::string& url) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  return r;
}

// The server takes the second request on the kept-alive connection and closes it without a
// word: the request may or may not have been acted on. Only a request that may safely be sent
// twice goes out again, once, on a new connection.
TEST(HttpClientPool, ConnectionClosedBeforeAnsweringIsRetriedOnlyWhenIdempotent) {
  struct Case {
    std::string method;
    bool retried;
  } cases[] = {{"GET", true}, {"HEAD", true}, {"PUT", true}, {"DELETE", true}, {"POST", false}, {"PATCH", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    std::atomic<int> seen{0};
    TestHttpServer srv([&](const TestRequest&) {
      if (seen.fetch_add(1) == 1) {
        Script s;
        s.cutAt = 0;
        s.then = Script::Then::Close;
        return s;
      }
      return Script::Reply(200, "ok");
    });
    HttpClient c(HttpClientOptions{.timeout = 5s});
    ASSERT_TRUE(c.Do(Context::Background(), request("GET", srv.URL() + "/first")));
    auto r = c.Do(Context::Background(), request(tc.method, srv.URL() + "/second"));
    if (tc.retried) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(srv.Requests().size(), 3u);
      EXPECT_EQ(srv.Connections(), 2);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(tc.method + " " + srv.URL() + "/second: "));
      EXPECT_EQ(srv.Requests().size(), 2u);
      EXPECT_EQ(srv.Connections(), 1);
    }
  }
}

// A server that closes its side after each answer without saying so: the next request notices
// before sending and takes a new connection, whatever its method.
TEST(HttpClientPool, IdleConnectionClosedByTheServerIsNotUsed) {
  TestHttpServer srv([](const TestRequest&) {
    Script s = Script::Reply(200, "ok");
    s.then = Script::Then::Close;
    return s;
  });
  HttpClient c;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Do(Context::Background(), request("GET", srv.URL() + "/")));
    std::this_thread::sleep_for(20ms);  // the server's close arrives
  }
  auto post = c.Do(Context::Background(), request("POST", srv.URL() + "/"));
  ASSERT_TRUE(post) << post.error().Message();
  EXPECT_EQ(srv.Requests().size(), 4u);
  EXPECT_EQ(srv.Connections(), 4);
}

// Cancelled in the middle of a body: the call returns at once with what arrived, and the
// connection, with the rest of that body still on it, is never used again.
TEST(HttpClientPool, CancelInTheBodyReturnsAtOnceAndDropsTheConnection) {
  std::atomic<int> seen{0};
  TestHttpServer srv([&](const TestRequest&) {
    if (seen.fetch_add(1) > 0) return Script::Reply(200, "second");
    Script s = Script::Reply(200, std::string(100, 'x'));
    s.cutAt = 120;  // the header block and a part of the body
    s.then = Script::Then::Stall;
    return s;
  });
  HttpClient c(HttpClientOptions{.timeout = 30s});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto t0 = Clock::now();
  auto r = c.Do(ctx, request("GET", srv.URL() + "/doc"));
  EXPECT_LT(Clock::now() - t0, 400ms);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->bodyErr);
  EXPECT_TRUE(Is(*r->bodyErr, ErrCanceled)) << r->bodyErr->Message();
  EXPECT_GT(r->body.size(), 0u);
  EXPECT_LT(r->body.size(), 100u);

  auto next = c.Do(Context::Background(), request("GET", srv.URL() + "/doc"));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->body, "second");
  EXPECT_EQ(srv.Connections(), 2);
}

// An answer that asks to close, a body that runs to the close, and a request that asks to close
// all end their connection; the pool never hands such a connection out.
TEST(HttpClientPool, ConnectionsThatMustCloseAreNotKept) {
  struct Case {
    const char* name;
    Script script;
    HttpHeaders requestHeaders;
  } cases[] = {
      {"answer says close", Script::Reply(200, "x", {{"Connection", "close"}}), {}},
      {"body until close", [] {
         Script s = Script::Reply(200, "x");
         s.contentLength = false;
         return s;
       }(), {}},
      {"request says close", Script::Reply(200, "x"), {{"Connection", "close"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestHttpServer srv([&](const TestRequest&) { return tc.script; });
    HttpClient c;
    for (int i = 0; i < 2; ++i) {
      HttpRequest req = request("GET", srv.URL() + "/");
      req.headers = tc.requestHeaders;
      auto r = c.Do(Context::Background(), req);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->body, "x");
    }
    EXPECT_EQ(srv.Connections(), 2);
  }
}

}  // namespace
}  // namespace vorta::net
