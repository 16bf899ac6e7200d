/*
 * Pins the JSON text of a cache entry in both directions: MarshalEntry must produce exact bytes,
 * and UnmarshalEntry must give back the entry or a known error. Where fixed expectations would be
 * too many, a second implementation is the judge: the JSON library's dump() for the writer, and
 * detail::unmarshalEntryGeneral for the reader. The tests work on strings in memory, so they need
 * no store directory and share no state.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "docqueue/entry.h"

namespace vorta::docqueue {
namespace {

// The headers are listed with Content-Type first, yet A-First must come out first, so the text
// does not depend on the order in which they were given.
TEST(CacheEntryJSON, CompactKeysInOrderHeadersSorted) {
  CacheEntry e{.docType = "ReplyNATTN",
               .docID = "42",
               .utmStatus = 200,
               .utmHeaders = {{"Content-Type", "application/xml"}, {"A-First", "1"}},
               .bodyB64 = "PGE+PC9hPg==",
               .bodySHA256 = "ab",
               .fetchedAt = "2026-01-02T10:00:00Z"};
  auto text = MarshalEntry(e);
  ASSERT_FALSE(text.has_error());
  EXPECT_EQ(*text,
            R"({"doc_type":"ReplyNATTN","doc_id":"42","utm_status":200,)"
            R"("utm_headers":{"A-First":"1","Content-Type":"application/xml"},)"
            R"("body_b64":"PGE+PC9hPg==","body_sha256":"ab","fetched_at":"2026-01-02T10:00:00Z"})");
  auto back = UnmarshalEntry(*text);
  ASSERT_FALSE(back.has_error());
  EXPECT_EQ(*back, e);
}

// The writer is hand-made for speed; it must write what the JSON library writes.
TEST(CacheEntryJSON, SameTextAsTheJSONLibrary) {
  // Each text is used as header name, header value, body, digest and time. The explicit length 5
  // keeps the NUL inside the string; without it the text would end at "nul".
  const std::string texts[] = {"", "plain", "q\"uote", "back\\slash", "tab\tnl\ncr\r", "bs\bff\f",
                               std::string("nul\0x", 5), "\x01\x1f\x7f", "кириллица", "emoji \xF0\x9F\x8D\xBA",
                               "</script>&amp;", "\u2028"};
  for (const auto& t : texts) {
    CacheEntry e{.docType = "t", .docID = "i", .utmStatus = -1, .utmHeaders = {{t, t}, {"b", "x"}},
                 .bodyB64 = t, .bodySHA256 = t, .fetchedAt = t};
    // ordered_json keeps insertion order, so the keys have to be added in the order the writer
    // uses. The plain json type would sort them and put body_b64 first.
    nlohmann::ordered_json want = {{"doc_type", "t"}, {"doc_id", "i"}, {"utm_status", -1},
                                   {"utm_headers", nlohmann::ordered_json::object()}};
    for (const auto& [k, v] : e.utmHeaders) want["utm_headers"][k] = v;
    want["body_b64"] = t;
    want["body_sha256"] = t;
    want["fetched_at"] = t;
    auto text = MarshalEntry(e);
    ASSERT_FALSE(text.has_error());
    EXPECT_EQ(*text, want.dump()) << t;
    EXPECT_EQ(UnmarshalEntry(*text).value(), e) << t;
  }
}

// Only utm_headers disappears when empty. The unset status is still written as 0, and the empty
// body and digest as "".
TEST(CacheEntryJSON, EmptyHeadersLeftOut) {
  CacheEntry e{.docType = "chz_push", .docID = "k", .bodyB64 = "", .fetchedAt = "t"};
  auto text = MarshalEntry(e);
  ASSERT_FALSE(text.has_error());
  EXPECT_EQ(*text,
            R"({"doc_type":"chz_push","doc_id":"k","utm_status":0,"body_b64":"","body_sha256":"","fetched_at":"t"})");
}

TEST(CacheEntryJSON, HeaderBytesThatAreNotUTF8DoNotFailTheDocument) {
  // The byte E9 opens a three-byte UTF-8 sequence that never follows. It is replaced by U+FFFD (EF
  // BF BD), so the four bytes put in come back as six and this entry does not round-trip
  // unchanged.
  CacheEntry e{.docType = "t", .docID = "i", .utmHeaders = {{"X-Name", "caf\xe9"}}};
  auto text = MarshalEntry(e);
  ASSERT_FALSE(text.has_error());
  auto back = UnmarshalEntry(*text);
  ASSERT_FALSE(back.has_error());
  EXPECT_EQ(back->utmHeaders.at("X-Name"), "caf\xef\xbf\xbd");
}

TEST(CacheEntryJSON, Validity) {
  struct Case {
    std::string text;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"", "empty file"},
      {"{", "*"},
      {"[1]", "not a JSON object"},
      {R"({"doc_type":"t"})", "missing doc_type or doc_id"},
      {R"({"doc_type":"","doc_id":"i"})", "missing doc_type or doc_id"},
      {R"({"doc_type":"t","doc_id":7})", "field doc_id is not a string"},
      {R"({"doc_type":"t","doc_id":"i","utm_status":"200"})", "field utm_status is not an integer"},
      {R"({"doc_type":"t","doc_id":"i","utm_status":200.5})", "field utm_status is not an integer"},
      {R"({"doc_type":"t","doc_id":"i","utm_headers":{"a":1}})", "field utm_headers has a value that is not a string"},
      // Absent or null optional fields and unknown keys are fine.
      {R"({"doc_type":"t","doc_id":"i"})", ""},
      {R"({"doc_type":"t","doc_id":"i","utm_headers":null,"extra":[1,2]})", ""},
      {" {\"doc_id\":\"i\",\"doc_type\":\"t\"}\n", ""},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalEntry(c.text);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a valid result.
      EXPECT_FALSE(r.has_error()) << c.text << ": " << r.error().Message();
    } else {
      ASSERT_TRUE(r.has_error()) << c.text;
      // "*" asks for a failure with any wording, for text that is broken as JSON.
      if (c.error != "*") {
        EXPECT_EQ(r.error().Message(), c.error) << c.text;
      }
    }
  }
}

// The reader takes a fast path for the files the store writes itself; whatever it meets, it must
// decide exactly as the general JSON path does.
TEST(CacheEntryJSON, FastPathDecidesAsTheGeneralParser) {
  // The complete entry must stay first, because front() is the base for the generated inputs
  // below. The rest probe where a hand-written scanner could differ: repeated keys, a status one
  // past the 32-bit maximum, 007, 1e2, trailing text.
  std::vector<std::string> inputs = {
      R"({"doc_type":"T","doc_id":"1","utm_status":200,"utm_headers":{"A":"1","B":"2"},"body_b64":"QQ==","body_sha256":"ab","fetched_at":"t"})",
      R"({"doc_id":"1","doc_type":"T"})",
      R"({"doc_type":"T","doc_id":"1","doc_id":"2"})",
      R"({"doc_type":"T","doc_id":"1","utm_status":-2147483648})",
      R"({"doc_type":"T","doc_id":"1","utm_status":2147483648})",
      R"({"doc_type":"T","doc_id":"1","utm_status":-0})",
      R"({"doc_type":"T","doc_id":"1","utm_status":007})",
      R"({"doc_type":"T","doc_id":"1","utm_status":1e2})",
      R"({"doc_type":"T","doc_id":"1","utm_status":-})",
      R"({"doc_type":"T","doc_id":"1","utm_headers":{}})",
      R"({"doc_type":"T","doc_id":"1","utm_headers":{"a":"1"},"utm_headers":{"b":"2"}})",
      R"({"doc_type":"T","doc_id":"1","utm_headers":{"a":null}})",
      R"({"doc_type":"T","doc_id":"1","other":{"x":[1,2,{"y":null}]},"n":5})",
      R"({"doc_type":"T","doc_id":"1","body_b64":"a"b"})",
      R"({"doc_type":"T","doc_id":"1","body_b64":"aA"})",
      R"({"doc_type":"T","doc_id":"1","body_b64":"кот"})",
      R"({"doc_type":"T","doc_id":"1"} )",
      R"({"doc_type":"T","doc_id":"1"}{})",
      R"({"doc_type":"T","doc_id":"1",})",
      R"({"doc_type":null,"doc_id":"1"})",
      R"({"doc_type":"T","doc_id":""})",
      R"({})",
      R"(null)",
      "{\"doc_type\":\"T\",\"doc_id\":\"1\",\"body_b64\":\"a\tb\"}",
  };
  // Every prefix of a real entry, and every single-byte change to it.
  const std::string base = inputs.front();
  // Starts at length 1 and stops one byte short of the whole entry, which is already in the list.
  for (size_t i = 1; i < base.size(); ++i) inputs.push_back(base.substr(0, i));
  // Structural characters, a zero that turns 200 into 000, a raw control byte, and a UTF-8 lead
  // byte without its continuation.
  const char swaps[] = {'"', '\\', ',', ':', '}', '{', '0', ' ', '\x01', '\xc3'};
  for (size_t i = 0; i < base.size(); ++i) {
    for (char c : swaps) {
      std::string t = base;
      t[i] = c;
      inputs.push_back(t);
    }
  }
  for (const auto& in : inputs) {
    auto fast = UnmarshalEntry(in);
    auto general = detail::unmarshalEntryGeneral(in);
    // Has to be an ASSERT: the branches below read error() or the value from both results, which
    // is valid only if both had the same outcome.
    ASSERT_EQ(fast.has_error(), general.has_error()) << in;
    if (fast.has_error()) {
      EXPECT_EQ(fast.error().Message(), general.error().Message()) << in;
    } else {
      EXPECT_EQ(*fast, *general) << in;
    }
  }
}

}  // namespace
}  // namespace vorta::docqueue
