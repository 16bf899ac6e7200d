// Windows: DPAPI in machine scope.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "secrets/secrets.h"

namespace vorta::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// WrapString("session-token-from-another-computer") made under another Wine prefix, which has its
// own machine key: to this computer a blob from another machine.
constexpr const char* kForeignWrapped =
#include "secrets/foreign_blob.inc"
    ;

// Wine's DPAPI uses one key for every prefix and does not check a blob's integrity, so the
// refusals below are Windows behaviour that Wine does not model.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(DPAPI, RoundTripOnThisComputer) {
  const std::string values[] = {"x", "Пароль кассира Ёж", std::string(70000, 'z'), std::string("nul\0inside", 10)};
  for (const auto& value : values) {
    auto blob = Wrap(value);
    ASSERT_TRUE(blob.has_value()) << blob.error().Message();
    EXPECT_NE(*blob, value);
    EXPECT_EQ(Unwrap(*blob), value);
    auto text = WrapString(value);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_THAT(*text, StartsWith("enc:v1:"));
    auto back = UnwrapString(*text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, value);
  }
}

TEST(DPAPI, ABlobFromAnotherMachineIsRefused) {
  if (underWine()) GTEST_SKIP() << "Wine's DPAPI is not bound to the machine";
  auto r = UnwrapString(kForeignWrapped);
  ASSERT_TRUE(r.has_error());
  EXPECT_THAT(r.error().Message(), StartsWith("secrets: CryptUnprotectData: "));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("session-token")));

  // The byte-level unwrap hands the foreign blob back as it is, for the caller's parser to reject.
  auto blob = Base64Decode(std::string(kForeignWrapped).substr(7));
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(Unwrap(*blob), *blob);
}

TEST(DPAPI, PlainAndDamagedInput) {
  const std::string json = R"({"products":[{"gtin":"04600000000000"}]})";
  EXPECT_EQ(Unwrap(json), json);

  auto blob = Wrap("secret payload");
  ASSERT_TRUE(blob.has_value());
  std::vector<std::string> damaged = {blob->substr(0, blob->size() / 2)};
  if (!underWine()) {  // Wine does not check the blob's integrity
    std::string flipped = *blob;
    flipped[flipped.size() / 2] ^= 0x01;
    damaged.push_back(flipped);
  }
  for (const auto& d : damaged) {
    EXPECT_EQ(Unwrap(d), d);
    auto r = UnwrapString("enc:v1:" + Base64Encode(d));
    ASSERT_TRUE(r.has_error());
    EXPECT_THAT(r.error().Message(), StartsWith("secrets: CryptUnprotectData: "));
  }
}

}  // namespace
}  // namespace vorta::secrets
