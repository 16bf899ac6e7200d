/*
 * Checks how a WebSocket URL is taken apart and how the proxy for it is chosen from environment
 * variables. Each proxy target first goes through ParseURLParts, and ProxyForURL answers with the
 * same URLParts type, or with nothing for a direct connection. No real environment is read: the
 * fixture hands ProxyForURL a lookup over its own map, so a test fills that map before it asks.
 */
#include "net/ws_proxy.h"

#include <map>

#include <gtest/gtest.h>

#include "net/ws_url.h"

namespace vorta::net {
namespace {

TEST(ParseURLParts, SplitsTheParts) {
  // The scheme comes back in lower case, but userinfo stays percent-encoded: decoding it early
  // would turn p%3Aw into p:w and hide which colon separates name from password. The brackets
  // leave host and return in HostPort and String.
  auto u = ParseURLParts("WSS://us%40er:p%3Aw@[::1]:8443/a/b?x=1&y#frag");
  ASSERT_FALSE(u.has_error()) << u.error().Message();
  EXPECT_EQ(u->scheme, "wss");
  EXPECT_EQ(u->userinfo, "us%40er:p%3Aw");
  EXPECT_EQ(PercentDecode(u->userinfo), "us@er:p:w");
  EXPECT_EQ(u->host, "::1");
  EXPECT_TRUE(u->ipv6);
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->HostPort(), "[::1]:8443");
  EXPECT_EQ(u->String(), "wss://us%40er:p%3Aw@[::1]:8443/a/b?x=1&y#frag");
}

TEST(ParseURLParts, RejectsBrokenURLs) {
  for (const char* bad : {"ws://host:80x/", "ws://ho st/", "ws://[::1/", ":nothing", "ws://h/\n"}) {
    EXPECT_TRUE(ParseURLParts(bad).has_error()) << bad;
  }
  // Text without "//" parses without error but leaves host empty, so success alone does not prove
  // that there is a host to dial.
  auto noHost = ParseURLParts("cloud.example:8080");
  ASSERT_FALSE(noHost.has_error());
  EXPECT_EQ(noHost->host, "");
}

TEST(NoProxyMatch, FollowsTheUsualRules) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool match;
  } cases[] = {
      {"", "cloud.example", "443", false},
      {"*", "cloud.example", "443", true},
      {"cloud.example", "cloud.example", "443", true},
      {"cloud.example", "ws.cloud.example", "443", true},
      {"cloud.example", "notcloud.example", "443", false},
      {".cloud.example", "cloud.example", "443", false},
      {".cloud.example", "ws.cloud.example", "443", true},
      {"*.cloud.example", "ws.cloud.example", "443", true},
      {"other, CLOUD.example ", "cloud.example", "443", true},
      {"cloud.example:8443", "cloud.example", "443", false},
      {"cloud.example:443", "cloud.example", "443", true},
      {"10.1.0.0/16", "10.1.2.3", "80", true},
      {"10.1.0.0/16", "10.2.0.1", "80", false},
      {"127.0.0.1", "127.0.0.1", "80", true},
      {"::1", "::1", "80", true},
      {"[::1]:80", "::1", "80", true},
      {"fd00::/8", "fd12::5", "80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatch(c.list, c.host, c.port), c.match) << c.list << " / " << c.host << ":" << c.port;
  }
}

class ProxyForURLTest : public ::testing::Test {
 protected:
  EnvLookup env() {
    // The lookup reads vars when it is called, and an unset variable looks the same as an empty
    // one.
    return [this](const char* name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  }
  std::optional<URLParts> proxyFor(const std::string& url) {
    auto target = ParseURLParts(url);
    EXPECT_FALSE(target.has_error());
    auto r = ProxyForURL(*target, env());
    EXPECT_FALSE(r.has_error()) << (r.has_error() ? r.error().Message() : "");
    // Nothing is returned both for "no proxy" and for a failure; the expectation above tells them
    // apart.
    return r.has_error() ? std::nullopt : *r;
  }
  std::map<std::string, std::string> vars;
};

TEST_F(ProxyForURLTest, SchemeChoosesTheVariable) {
  vars = {{"http_proxy", "http://plain:3128"}, {"HTTPS_PROXY", "socks5h://secure:1081"}};
  auto p = proxyFor("ws://cloud.example/ws/egais");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->HostPort(), "plain:3128");
  p = proxyFor("wss://cloud.example/ws/egais");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "socks5h");
  EXPECT_EQ(p->HostPort(), "secure:1081");
}

TEST_F(ProxyForURLTest, AllProxyIsTheFallbackAndNoProxyExcludes) {
  vars = {{"ALL_PROXY", "socks5://any"}, {"no_proxy", "internal.example"}};
  auto p = proxyFor("wss://cloud.example/");
  ASSERT_TRUE(p);
  // The value names no port, so the SOCKS default 1080 is filled in.
  EXPECT_EQ(p->HostPort(), "any:1080");
  EXPECT_FALSE(proxyFor("wss://ws.internal.example/"));
  vars = {};
  EXPECT_FALSE(proxyFor("wss://cloud.example/"));
}

TEST_F(ProxyForURLTest, ValueWithoutSchemeIsHTTP) {
  vars = {{"https_proxy", "user:pw@proxy.local:8080"}};
  auto p = proxyFor("wss://cloud.example/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "http");
  EXPECT_EQ(p->userinfo, "user:pw");
  EXPECT_EQ(p->HostPort(), "proxy.local:8080");
  vars = {{"https_proxy", "proxy.local"}};
  p = proxyFor("wss://cloud.example/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->HostPort(), "proxy.local:80");
}

TEST_F(ProxyForURLTest, UnsupportedSchemeIsAnError) {
  vars = {{"https_proxy", "ftp://proxy.local:21"}};
  auto target = ParseURLParts("wss://cloud.example/");
  // Called directly, because proxyFor would report the expected error as a failure.
  auto r = ProxyForURL(*target, env());
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().Message(), "unsupported proxy scheme \"ftp\"");
}

}  // namespace
}  // namespace vorta::net
