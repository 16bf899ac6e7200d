/*
 * Covers two steps: ParseFirstJSON turns text into a document or an error, and JSONFields then
 * copies known keys of that document into plain variables. The reader is chained, one call per
 * key, and the outcome is asked for once at the end through Ok and Err. A missing or null key
 * leaves its variable alone; a value of the wrong type makes the whole read fail.
 */
#include "base/json_fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorta {
namespace {

using ::testing::HasSubstr;

// nested(3) gives "[[[]]]", which is valid JSON at any depth, so only the depth limit can refuse
// it.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseFirstJSONTest, TakesTheFirstValueAndRefusesWhatIsNotJSON) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"object", R"({"a":1})", true},
      {"null", "null", true},
      {"trailing text is not read", R"({"a":1} trailing {)", true},
      {"two values", R"({"a":1}{"b":2})", true},
      {"empty", "", false},
      {"cut short", R"({"a":)", false},
      {"invalid UTF-8 in a string", "{\"a\":\"\xff\xfe\"}", false},
      {"nesting at the limit", nested(kJSONMaxDepth), true},
      {"nesting past the limit", nested(kJSONMaxDepth + 1), false},
      {"a million brackets", std::string(1 << 20, '['), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ParseFirstJSON(tc.text).has_value(), tc.ok);
  }
  // The limit is spelled out in the message, so a change of kJSONMaxDepth from 64 has to be
  // followed here.
  EXPECT_THAT(ParseFirstJSON(nested(100)).error().Message(), HasSubstr("nested deeper than 64"));
}

TEST(JSONFieldsTest, ReadsKnownKeysLeavesMissingOnesAndRefusesWrongTypes) {
  auto doc = ParseFirstJSON(R"({"s":"x","b":true,"i":7,"list":["a",null],"n":null,"other":{"deep":[1]}})");
  ASSERT_TRUE(doc);
  std::string s, missing = "kept", n = "kept";
  bool b = false;
  long long i = 0;
  std::vector<std::string> list;
  JSONFields f(*doc);
  f.Str("s", s).Bool("b", b).Int("i", i).Strings("list", list).Str("missing", missing).Str("n", n);
  EXPECT_TRUE(f.Ok()) << f.Err();
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, 7);
  // A null inside the list becomes an empty string and keeps its place, unlike a null under a key.
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(missing, "kept");
  EXPECT_EQ(n, "kept");

  struct Case {
    const char* name;
    std::string text;
  };
  const Case wrong[] = {
      {"number for a string", R"({"s":5})"},
      {"string for an integer", R"({"i":"5"})"},
      {"fraction for an integer", R"({"i":1.5})"},
      {"integer past int64", R"({"i":18446744073709551615})"},
      {"array of numbers for strings", R"({"list":[1]})"},
      {"top-level array", "[]"},
  };
  // These texts all parse; the failure has to come from the field reader. 18446744073709551615,
  // for instance, is valid JSON but lies above the int64 maximum of 9223372036854775807.
  for (const auto& tc : wrong) {
    SCOPED_TRACE(tc.name);
    auto d = ParseFirstJSON(tc.text);
    ASSERT_TRUE(d);
    JSONFields g(*d);
    g.Str("s", s).Int("i", i).Strings("list", list);
    EXPECT_FALSE(g.Ok());
  }
}

}  // namespace
}  // namespace vorta
