// With followRedirects the client follows up to ten redirects within the request's limits; the
// caller's credentials go only to the origin they were meant for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/test_http_server.h"
#include "net/http_client.h"

namespace vorta::net {
namespace {

using vorta::testhttp::Script;
using vorta::testhttp::TestHttpServer;
using vorta::testhttp::TestRequest;

TEST(HttpClientRedirect, FollowsWithinAndAcrossOriginsKeepingCredentialsHome) {
  TestHttpServer other([](const TestRequest&) { return Script::Reply(200, "elsewhere"); });
  TestHttpServer srv([&](const TestRequest& q) {
    if (q.target == "/start") return Script::Reply(307, "", {{"Location", "/same"}});
    if (q.target == "/same") return Script::Reply(303, "", {{"Location", other.URL() + "/end"}});
    return Script::Reply(404, "");
  });
  HttpRequest req;
  req.method = "POST";
  req.url = srv.URL() + "/start";
  req.body = "data";
  req.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "text/plain"}};

  HttpClient plain;
  auto notFollowed = plain.Do(Context::Background(), req);
  ASSERT_TRUE(notFollowed) << notFollowed.error().Message();
  EXPECT_EQ(notFollowed->status, 307);

  HttpClient follower(HttpClientOptions{.followRedirects = true});
  auto r = follower.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "elsewhere");
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 3u);  // /start unfollowed, then /start and /same
  EXPECT_EQ(seen[2].method, "POST");  // 307 keeps the method and the body
  EXPECT_EQ(seen[2].body, "data");
  EXPECT_EQ(seen[2].Header("Authorization"), "Bearer secret");
  auto there = other.Requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].method, "GET");  // 303 continues with a GET without a body
  EXPECT_EQ(there[0].body, "");
  EXPECT_EQ(there[0].Header("Authorization"), std::nullopt);
}

}  // namespace
}  // namespace vorta::net
