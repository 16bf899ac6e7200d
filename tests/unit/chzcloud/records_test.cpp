/*
 * Fixes the text the cloud client exchanges with the cloud, along with two rules the push queue
 * rests on. Encoders are compared with whole strings, so key order and omitted keys count, and
 * decoders are fed both good and ill-typed answers. The sanitizing rule turns a key into an item's
 * id, and the sorting of failures decides whether the queue retries, pauses or moves that item.
 * All of it works on plain values, with no server or store.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "chzcloud/records.h"
#include "chzcloud/segment.h"
#include "chzcloud/send_failure.h"
#include "fixture.h"

namespace vorta::chzcloud {
namespace {

// Being empty is not in itself a reason to leave a key out: exciseStamp is written as "", while
// printedSerial and kind vanish.
TEST(Records, OpeningKeepsTheKeyOrderAndLeavesOutEmptySerialAndKind) {
  Vskrytie v = testing::opening("key-1");
  EXPECT_EQ(EncodeVskrytie(v),
            R"({"companyId":"company-1","inn":"7700000000","fsrarId":"030000000001","exciseStamp":"",)"
            R"("printedSerial":"123 45678901","productId":"p-1","ean":"4600000000011","tareVolumeMl":500,)"
            R"("station":"bar-1","user":"Анна","openedAtUtc":"2026-01-02T10:00:00Z","idempotencyKey":"key-1"})");
  v.printedSerial.clear();
  v.kind = "keg";
  const std::string j = EncodeVskrytie(v);
  EXPECT_EQ(j.find("printedSerial"), std::string::npos);
  // The closing brace in the search text pins kind to the very end of the object.
  EXPECT_NE(j.find(R"("idempotencyKey":"key-1","kind":"keg"})"), std::string::npos);
}

TEST(Records, KegTapNestsItsVerdictAndLeavesOutEmptyOptionalKeys) {
  KegTap t{.inn = "7700000000", .cis = "01046\x1d" "93ab", .ki = "01046", .tapId = "tap-1",
           .connectDate = "2026-01-02T10:00:00Z",
           .verdict = {.sellable = true, .degraded = false, .reqId = "r-1", .reqTimestamp = "17", .version = "v2"}};
  EXPECT_EQ(EncodeKegTap(t),
            R"({"inn":"7700000000","cis":"01046\u001d93ab","ki":"01046","tapId":"tap-1",)"
            R"("connectDate":"2026-01-02T10:00:00Z","verdict":{"sellable":true,"degraded":false,"reqId":"r-1",)"
            R"("reqTimestamp":"17","version":"v2"}})");
}

TEST(Records, PourBatchAndCertTKUpload) {
  // Litres keep a decimal point even when whole, so 0 is written as 0.0.
  EXPECT_EQ(EncodePourBatch({{"a", 1.5}, {"b", 0}}), R"({"rows":[{"cis":"a","pouredL":1.5},{"cis":"b","pouredL":0.0}]})");
  // A batch without rows still carries the rows key, with an empty array.
  EXPECT_EQ(EncodePourBatch({}), R"({"rows":[]})");
  // Unlike the opening's serial, an empty bearer and its expiry are written out as "".
  EXPECT_EQ(EncodeCertTKUpload({"7700000000", "tk", "2026-01-03T00:00:00Z", "", ""}),
            R"({"inn":"7700000000","accessToken":"tk","expiresAt":"2026-01-03T00:00:00Z","readBearer":"",)"
            R"("bearerExpiresAt":""})");
}

// A verdict in the answer wins; without one, or with null, ingested decides: true gives "opened",
// false or absent gives "error". That "error" is a decoded verdict, distinct from a decoding
// failure, which an empty body, an array or an ill-typed flag produces.
TEST(Records, OpeningVerdictFallsBackOnIngested) {
  struct Case {
    const char* body;
    const char* verdict;  // nullptr: a decoding error
  } cases[] = {
      {R"({"ingested":true,"verdict":"duplicate","markId":"m"})", "duplicate"},
      {R"({"ingested":true})", "opened"},
      {R"({"ingested":false})", "error"},
      {R"({})", "error"},
      {R"({"ingested":true,"verdict":null})", "opened"},
      {"", nullptr},
      {"[1]", nullptr},
      {R"({"ingested":"yes"})", nullptr},
  };
  for (const auto& c : cases) {
    auto v = DecodeVskrytieVerdict(c.body);
    if (c.verdict == nullptr) {
      EXPECT_TRUE(v.has_error()) << c.body;
    } else {
      ASSERT_FALSE(v.has_error()) << c.body << ": " << v.error().Message();
      EXPECT_EQ(*v, c.verdict) << c.body;
    }
  }
}

// Values are not converted between JSON types: a quantity in quotes is refused, and one bad row
// refuses the whole answer.
TEST(Records, AnswersWithWrongTypesAreRefused) {
  EXPECT_TRUE(DecodeOstatki(R"({"rows":[{"gtin":"1","qty":"2"}]})").has_error());
  EXPECT_TRUE(DecodeOstatki(R"({"rows":{"gtin":"1"}})").has_error());
  EXPECT_TRUE(DecodeOstatki(R"({"rows":[5]})").has_error());
  EXPECT_TRUE(DecodeCertTK(R"({"expired":"no"})").has_error());
  EXPECT_TRUE(DecodeKegTapAnswer(R"({"keg":"x"})").has_error());

  // Quantities an integer cannot hold are refused, not converted (found by the fuzzer).
  struct Qty {
    std::string text;
    bool ok;
    int64_t qty;
  } quantities[] = {
      {"1.1e129", false, 0},
      {"-1e300", false, 0},
      {"9223372036854775808", false, 0},  // one past the largest
      {"9.2233720368547758e18", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"3.0", true, 3},
  };
  for (const auto& q : quantities) {
    auto r = DecodeOstatki(R"({"rows":[{"gtin":"1","qty":)" + q.text + "}]}");
    // Stops here on a mismatch, so the row below is read only from a successful result.
    ASSERT_EQ(!r.has_error(), q.ok) << q.text;
    if (q.ok) {
      EXPECT_EQ(r->rows.at(0).qty, q.qty) << q.text;
    }
  }
  const std::string why = DecodeOstatki(R"({"rows":[{"qty":1e300}]})").error().Message();
  EXPECT_NE(why.find("out of range for \"qty\""), std::string::npos) << why;

  // Unknown keys such as x and y are ignored. A null row is kept as an empty row, not dropped,
  // whereas the 5 above was an error.
  auto o = DecodeOstatki(R"({"refreshedAt":"2026-01-02T10:00:00Z","rows":[{"gtin":"1","qty":2,"x":1},null],"y":[]})");
  ASSERT_FALSE(o.has_error()) << o.error().Message();
  EXPECT_EQ(o->refreshedAt, "2026-01-02T10:00:00Z");
  EXPECT_EQ(o->rows, (std::vector<OstatkiRow>{{"1", 2}, {"", 0}}));
  auto keg = DecodeKegTapAnswer(R"({"keg":{"cis":"c","gtin":"g","tapId":"t","volumeL":30,"pouredL":1.25}})");
  ASSERT_FALSE(keg.has_error());
  EXPECT_EQ(*keg, (KegTapKeg{"c", "g", "t", 30, 1.25, "", ""}));
  // An answer without a keg is valid and decodes to an empty one.
  EXPECT_EQ(*DecodeKegTapAnswer("{}"), KegTapKeg{});
}

// Characters are counted, not bytes: "ключ😀" takes 12 bytes but gives five dashes. Where the bytes
// are not valid UTF-8, each one gives its own dash. Different keys can therefore share one id, and
// the later item replaces the earlier.
TEST(Segment, EveryCharacterOutsideTheSetBecomesOneDash) {
  struct Case {
    // The case with a NUL passes its length of 5 explicitly; without it the string would end at
    // "nul".
    std::string in, out;
  } cases[] = {
      {"abc-XYZ_0.9", "abc-XYZ_0.9"},
      {"a b/c", "a-b-c"},
      {"a/b c", "a-b-c"},  // maps to the same item as the one above
      {"../../etc/passwd", "..-..-etc-passwd"},
      {"вскрытие-1", "---------1"},  // eight Cyrillic letters and the dash
      {"ключ😀", "-----"},  // four letters and one emoji
      {std::string("a\xff\xfe" "b"), "a--b"},  // each invalid byte counts as one character
      {std::string("x\xe2\x82"), "x--"},      // a cut-off sequence: byte by byte
      {std::string("nul\0x", 5), "nul-x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeSegment(c.in), c.out) << c.in;
}

// A failure without a status, a 5xx, 408 or 429 is temporary and retried at every flush. 400 and
// 422 blame the record itself and move it at once. Other statuses, a redirect included, count as
// refusals, which pause the item and add up to the limit.
TEST(SendFailure, StatusesSortIntoTemporaryMalformedAndRejected) {
  struct Case {
    SendFailure f;
    FailureClass want;
  } cases[] = {
      {SendFailure{.err = Error::New("connection refused")}, FailureClass::Temporary},
      {StatusFailure(500), FailureClass::Temporary},
      {StatusFailure(503), FailureClass::Temporary},
      {StatusFailure(408), FailureClass::Temporary},
      {StatusFailure(429), FailureClass::Temporary},
      {StatusFailure(400), FailureClass::Malformed},
      {StatusFailure(422), FailureClass::Malformed},
      {StatusFailure(401), FailureClass::Rejected},
      {StatusFailure(403), FailureClass::Rejected},
      {StatusFailure(404), FailureClass::Rejected},
      {StatusFailure(409), FailureClass::Rejected},
      {StatusFailure(302), FailureClass::Rejected},
      {SendFailure{.err = Error::New("not readable"), .unreadable = true}, FailureClass::Unreadable},
  };
  // The first and last cases both have an error and no status; the unreadable flag alone sets them
  // apart.
  for (const auto& c : cases) EXPECT_EQ(Classify(c.f), c.want) << c.f.err.Message();
  EXPECT_EQ(StatusFailure(429).err.Message(), "chzcloud: cloud returned 429");
  EXPECT_TRUE(StatusFailure(429).transient);
  EXPECT_FALSE(StatusFailure(403).transient);
}

}  // namespace
}  // namespace vorta::chzcloud
