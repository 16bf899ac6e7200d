// The blob format and the machine identity of the Linux protection: what it refuses and how a
// test plays "another computer". Linux only: under DPAPI the blob is the system's and there is
// no identity to swap in-process (secrets/dpapi_windows_test.cpp has the Windows cases).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/machine_identity.h"
#include "secrets/secrets.h"

namespace vorta::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Fixes the identity for the whole test. A test can declare another override in its body, which
// takes over until that body ends.
class SecretsLinuxTest : public ::testing::Test {
 protected:
  platform::ScopedMachineIdentityForTesting here_{"0123456789abcdef0123456789abcdef"};
};

// Damages a good blob in one place at a time and expects a distinct cause for each. The short JSON
// is reported as too short although its header is wrong as well, so length is checked before the
// header.
TEST_F(SecretsLinuxTest, RefusesWhatItDidNotMake) {
  auto good = Wrap("secret payload");
  ASSERT_TRUE(good.has_value());
  std::string tampered = *good;
  // Flipping one bit in the middle leaves the length, magic and version intact, so the
  // authentication check has to catch it.
  tampered[tampered.size() / 2] ^= 0x01;
  std::string wrongVersion = *good;
  // Byte 4 holds the version, right after the magic that starts at byte 0.
  wrongVersion[4] = 2;
  std::string wrongMagic = *good;
  wrongMagic[0] = 'X';

  struct Case {
    const char* name;
    std::string blob;
    const char* cause;
  };
  const Case cases[] = {
      {"plain JSON", R"({"a":1})", "too short"},
      {"long plain JSON", R"({"products":[{"gtin":"04600000000000","name":"x"}]})",
       "unknown header"},
      {"truncated", good->substr(0, 20), "too short"},
      {"flipped bit", tampered, "authentication failed"},
      {"other version", wrongVersion, "version 2"},
      {"other magic", wrongMagic, "unknown header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two calls treat the same bad blob differently: Unwrap returns its input unchanged, while
    // UnwrapString, having seen the prefix, reports an error.
    EXPECT_EQ(Unwrap(c.blob), c.blob);
    auto r = UnwrapString("enc:v1:" + Base64Encode(c.blob));
    ASSERT_TRUE(r.has_error());
    EXPECT_THAT(r.error().Message(), StartsWith("secrets: CryptUnprotectData: "));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.cause));
  }
}

TEST_F(SecretsLinuxTest, AnotherComputerCannotRead) {
  auto blob = Wrap("store file contents");
  auto text = WrapString("session-token-value");
  ASSERT_TRUE(blob.has_value() && text.has_value());

  // Hides here_ from this point on, so the blobs made above are now read under a different
  // identity.
  platform::ScopedMachineIdentityForTesting elsewhere("fedcba9876543210fedcba9876543210");
  EXPECT_EQ(Unwrap(*blob), *blob);
  auto r = UnwrapString(*text);
  ASSERT_TRUE(r.has_error());
  EXPECT_THAT(r.error().Message(), StartsWith("secrets: CryptUnprotectData: "));
  // The error text must not carry the protected value.
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("session-token-value")));
}

TEST_F(SecretsLinuxTest, NoMachineIdentityFailsToWrap) {
  // An empty override stands for a computer with no identity. Wrapping must then fail rather than
  // return the value unprotected.
  platform::ScopedMachineIdentityForTesting none("");
  auto w = WrapString("value");
  ASSERT_TRUE(w.has_error());
  EXPECT_THAT(w.error().Message(), StartsWith("secrets: CryptProtectData: machine identity"));
}

}  // namespace
}  // namespace vorta::secrets
