/*
 * Covers the behaviour of the secrets functions that callers rely on, whatever protects the data
 * underneath. Wrap and Unwrap work on raw bytes, WrapString and UnwrapString on text marked with
 * "enc:v1:", and values go through each pair and back. The rest covers input that was never
 * wrapped or cannot be decoded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/machine_identity.h"
#include "secrets/secrets.h"

namespace vorta::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every test runs on a fixed "computer" so results do not depend on the host.
class SecretsTest : public ::testing::Test {
 protected:
  // Must exist before the first wrap and stay until the last unwrap, since both need the same
  // identity; as a fixture member it spans the whole test body.
  platform::ScopedMachineIdentityForTesting here_{"0123456789abcdef0123456789abcdef"};
};

TEST_F(SecretsTest, StringRoundTrip) {
  const std::string values[] = {"x", "token-123", "Пароль кассира Ёж", std::string(5000, 'z'),
                                std::string("nul\0inside", 10)};
  for (const auto& value : values) {
    auto wrapped = WrapString(value);
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().Message();
    EXPECT_THAT(*wrapped, StartsWith("enc:v1:"));
    if (value.size() >= 8) {  // shorter texts can turn up in random base64 by chance
      EXPECT_EQ(wrapped->find(value), std::string::npos) << "value visible in wrapped text";
    }
    auto back = UnwrapString(*wrapped);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, value);
  }
}

// Wrapping the same input twice must give different results that both open to the original, so
// wrapped values cannot be compared to find out whether their contents are equal.
TEST_F(SecretsTest, BytesRoundTripAndFreshNonce) {
  std::string doc = R"({"items":[1,2,3]})";
  auto a = Wrap(doc);
  auto b = Wrap(doc);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Unwrap(*a), doc);
  EXPECT_EQ(Unwrap(*b), doc);

  auto s1 = WrapString("same");
  auto s2 = WrapString("same");
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_NE(*s1, *s2);
}

// Empty input stays empty and gets no prefix, so an unset value looks the same before and after
// wrapping.
TEST_F(SecretsTest, EmptyStaysEmpty) {
  auto w = Wrap("");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, "");
  EXPECT_EQ(Unwrap(""), "");
  auto ws = WrapString("");
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(*ws, "");
}

// Text without the exact prefix at its very start passes through unchanged, and the prefix alone
// gives an empty value. Offsets in the errors count from after the prefix: "QUJDRA" has 6
// characters where padded base64 needs a multiple of 4, so the fault is at byte 6, its end.
TEST_F(SecretsTest, UnwrapStringPassesAndRejects) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;       // when ok
    std::string wantError;  // exact text when failing
  };
  const Case cases[] = {
      {"empty", "", "", ""},
      {"plain value", "plain-token", "plain-token", ""},
      {"shorter than prefix", "enc:v1", "enc:v1", ""},
      {"prefix alone", "enc:v1:", "", ""},
      {"prefix in other case", "ENC:V1:AAAA", "ENC:V1:AAAA", ""},
      {"prefix not at start", " enc:v1:AAAA", " enc:v1:AAAA", ""},
      {"outside alphabet", "enc:v1:@@@@", "",
       "secrets: enc:v1: value is not valid base64: illegal base64 data at input byte 0"},
      {"missing padding", "enc:v1:QUJDRA", "",
       "secrets: enc:v1: value is not valid base64: illegal base64 data at input byte 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UnwrapString(c.in);
    // An empty wantError marks a case that must succeed.
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error().Message(), c.wantError);
    }
  }
}

}  // namespace
}  // namespace vorta::secrets
