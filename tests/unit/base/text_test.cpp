/*
 * Pins down the exact text that the duration, RFC 3339, Base64 and SHA-256 helpers produce and
 * accept. The cases are tables of input and expected output, with separate lists of malformed
 * input that the two parsers must refuse with an error.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/digest.h"
#include "base/timefmt.h"

namespace vorta {
namespace {

using namespace std::chrono;

// Hours are the largest unit, so 26 hours stay "26h" and do not turn into days. Once a minute or
// an hour is shown, the smaller units follow even at zero, as in "1h0m0s"; below a second the unit
// shrinks instead, so 2500us reads "2.5ms".
TEST(DurationTextTest, CompactForm) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {1s, "1s"},          {60s, "1m0s"},           {300s, "5m0s"},
      {3600s, "1h0m0s"},   {90s, "1m30s"},      {1500ms, "1.5s"},        {500ms, "500ms"},
      {-2s, "-2s"},        {1ns, "1ns"},        {2500us, "2.5ms"},       {26h + 3min + 4s, "26h3m4s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(RFC3339Test, FormatIsUtcWithZ) {
  // The 750 ms are dropped, not rounded up to 02:20:01.
  SysTime t = SysTime(seconds(1797214800)) + milliseconds(750);
  EXPECT_EQ(FormatRFC3339(t), "2026-12-14T02:20:00Z");
}

TEST(RFC3339Test, ParseAcceptsOffsetsAndFractions) {
  struct Case {
    const char* text;
    int64_t unix;
  } cases[] = {
      {"2026-12-14T02:20:00Z", 1797214800},
      {"2026-12-14T05:20:00+03:00", 1797214800},
      {"2026-12-13T23:20:00-03:00", 1797214800},
      {"2026-12-14T02:20:00.999Z", 1797214800},
      {"1970-01-01T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    // The parsed time keeps its fraction; floor takes .999 off so that the case compares equal to
    // the whole second.
    EXPECT_EQ(floor<seconds>(r->time_since_epoch()).count(), c.unix) << c.text;
  }
}

TEST(RFC3339Test, ParseRejectsMalformed) {
  for (const char* bad : {"", "2026-12-14", "2026-12-14 02:20:00Z", "2026-13-01T00:00:00Z",
                          "2026-02-30T00:00:00Z", "2026-12-14T02:20:00", "2026-12-14T02:20:00+3",
                          "2026-12-14T02:20:00Zjunk", "yesterday",
                          // past what a time point holds: refused, never wrapped around
                          "4050-01-01T00:00:00Z", "9999-12-31T23:59:59+14:00", "1000-01-01T00:00:00Z"}) {
    EXPECT_TRUE(ParseRFC3339(bad).has_error()) << bad;
  }
}

TEST(RFC3339Test, RoundTrip) {
  // A whole second, because FormatRFC3339 loses fractions and the round trip would not be equal.
  SysTime t = SysTime(seconds(1700000000));
  auto back = ParseRFC3339(FormatRFC3339(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

TEST(Base64Test, EncodesWithPadding) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto d = Base64Decode(c.encoded);
    ASSERT_TRUE(d.has_value()) << c.encoded;
    EXPECT_EQ(*d, c.plain);
  }
}

// Unused bits before the padding must be zero: "Zg==" decodes to "f", but in "Zh==" the last
// letter is 33, binary 100001, whose low four bits are not all zero. "-" and "_" belong to the URL
// alphabet, and nothing may follow the padding.
TEST(Base64Test, DecodeRejectsWhatIsNotStrictStandardBase64) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zm9-", "Zm9_", "Zg==Zg==", "Zm=v", "====",
                          "Zm9v\n", "Zh==", "Zm9=", "QI=="}) {
    auto d = Base64Decode(bad);
    ASSERT_TRUE(d.has_error()) << bad;
    EXPECT_EQ(d.error().Message().rfind("illegal base64 data at input byte ", 0), 0u) << bad;
  }
}

TEST(DigestTest, Sha256LowerHex) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vorta
