#include <gtest/gtest.h>

#include "support.h"

namespace vorta::localapi {
namespace {

using testing::call;
using testing::request;

Entitlements someEntitlements() { return Entitlements{"full", {true, true}, {false, false}}; }

TEST(GuardTest, WhoMayCall) {
  struct Case {
    const char* name;
    std::string bind;
    bool allowLAN;
    std::string secret;
    std::optional<std::string> sent;  // X-Agent-Secret as sent on the wire
    int want;
  };
  const Case cases[] = {
      {"loopback, no secret, LAN off: open", "127.0.0.1:8765", false, "", std::nullopt, 200},
      {"open listener ignores a header", "127.0.0.1:8765", false, "", "whatever", 200},
      {"LAN on without a secret: closed", "127.0.0.1:8765", true, "", std::nullopt, 401},
      {"LAN on without a secret, header sent: closed", "127.0.0.1:8765", true, "", "", 401},
      {"every interface without a secret", "0.0.0.0:8765", false, "", std::nullopt, 401},
      {"empty host without a secret", ":8765", false, "", std::nullopt, 401},
      {"secret on loopback, no header", "127.0.0.1:8765", false, "s3cret", std::nullopt, 401},
      {"secret on loopback, exact value", "127.0.0.1:8765", false, "s3cret", "s3cret", 200},
      {"secret with a trailing space sent", "127.0.0.1:8765", false, "s3cret", "s3cret ", 401},
      {"secret in another letter case", "127.0.0.1:8765", false, "s3cret", "S3CRET", 401},
      {"secret prefix only", "127.0.0.1:8765", false, "s3cret", "s3cre", 401},
      {"LAN with the secret", "0.0.0.0:8765", true, "s3cret", "s3cret", 200},
      {"LAN with a wrong secret", "0.0.0.0:8765", true, "s3cret", "nope", 401},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Server s(ServerConfig{.addr = tc.bind, .secret = tc.secret, .allowLAN = tc.allowLAN, .entProv = someEntitlements});
    std::vector<std::pair<std::string, std::string>> headers;
    if (tc.sent) headers.emplace_back("X-Agent-Secret", *tc.sent);
    Response w = call(s, tc.bind, request("GET", "/local/v1/entitlements", "", headers));
    EXPECT_EQ(w.status, tc.want);
    if (tc.want == 401) {
      EXPECT_EQ(w.body, "{\"error\":\"unauthorized\"}\n");
      ASSERT_FALSE(w.headers.empty());
      EXPECT_EQ(w.headers[0].value, "text/plain; charset=utf-8");
    }
  }
}

TEST(GuardTest, IsDecidedPerListenerAndBeforeRouting) {
  Server s(ServerConfig{.addr = "127.0.0.1:8765", .entProv = someEntitlements});
  // The plain listener on loopback is open, the HTTPS one on every interface is closed.
  EXPECT_EQ(call(s, "127.0.0.1:8765", request("GET", "/local/v1/entitlements")).status, 200);
  EXPECT_EQ(call(s, "0.0.0.0:8766", request("GET", "/local/v1/entitlements")).status, 401);
  // A refused request learns nothing about routes or methods.
  EXPECT_EQ(call(s, "0.0.0.0:8766", request("GET", "/nowhere")).status, 401);
  EXPECT_EQ(call(s, "0.0.0.0:8766", request("POST", "/local/v1/kegs")).status, 401);
}

TEST(GuardTest, IsLoopbackAddr) {
  // Windows reads the short form "127.1" as 127.0.0.1, and binds it so; elsewhere it is no address.
#if defined(_WIN32)
  constexpr bool kShortFormIsAnAddress = true;
#else
  constexpr bool kShortFormIsAnAddress = false;
#endif
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8765", true},     {"LOCALHOST:8765", true},   {"localhost", true},
      {"[::1]:8765", true},         {"::1", true},              {"127.1.2.3:8765", true},
      {" 127.0.0.1 :8765", true},   {"[::ffff:127.0.0.1]:1", true},
      {":8765", false},             {"0.0.0.0:8765", false},    {"[::]:8765", false},
      {"192.168.1.5:8765", false},  {"128.0.0.1:80", false},    {"localhost.localdomain:8765", false},
      {"my-host:8765", false},      {"", false},                {"127.1:80", kShortFormIsAnAddress},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(isLoopbackAddr(addr), want) << addr;
}

}  // namespace
}  // namespace vorta::localapi
