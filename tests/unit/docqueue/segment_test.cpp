#include <gtest/gtest.h>

#include <algorithm>

#include "docqueue/fixture.h"
#include "base/quote.h"
#include "docqueue/segment.h"

namespace vorta::docqueue {
namespace {

using testing::StoreTest;

struct SegmentCase {
  std::string text;
  bool valid;
};

const SegmentCase kSegments[] = {
    {"ReplyNATTN", true},
    {"WayBill_v4", true},
    {"0f1e2d3c-aaaa-bbbb-cccc-000000000001", true},
    {"a.b", true},
    {".hidden", true},
    {"_", true},
    {"x-", true},
    {"", false},
    {".", false},  // the directory itself
    {"..", false},
    {"../x", false},
    {"a..b", false},
    {"x..", false},
    {"a/b", false},
    {"/abs", false},
    {"a\\b", false},
    {"-rf", false},
    {"-", false},
    {"a b", false},
    {"a:b", false},
    {"a\nb", false},
    {std::string("a\0b", 3), false},
    {"%2e%2e", false},
    {"документ", false},
};

TEST(ValidateSegment, Table) {
  for (const auto& c : kSegments) {
    EXPECT_EQ(ValidateSegment(c.text), c.valid) << QuoteText(c.text);
  }
}

// Names Windows cannot keep as distinct files: device names (whatever follows the first dot, in
// any letter case) and names that end in a dot.
TEST(WindowsSafeSegment, Table) {
  const SegmentCase cases[] = {
      {"WayBill_v4", true},
      {"CONTRACT", true},   // only the exact device name is reserved
      {"COM10", true},
      {"LPT", true},
      {"a.con", true},      // the device name counts before the first dot only
      {"NULL", true},
      {"CON", false},
      {"con", false},
      {"Nul", false},
      {"nul.json", false},
      {"AUX.tar.gz", false},
      {"PRN", false},
      {"COM1", false},
      {"com9", false},
      {"LPT1", false},
      {"lpt0.x", false},
      {"x.", false},        // Windows drops the trailing dot: "x." would be the file "x"
      {"doc.v2.", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsSafeSegment(c.text), c.valid) << QuoteText(c.text);
  }
}

TEST(QuoteText, EscapesWhatCouldHideOrSplitAText) {
  EXPECT_EQ(QuoteText("../x"), "\"../x\"");
  EXPECT_EQ(QuoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(QuoteText("a\nb\tc\x01"), "\"a\\nb\\tc\\x01\"");
  EXPECT_EQ(QuoteText("док"), "\"док\"");
  EXPECT_EQ(QuoteText("\xff"), "\"\\xff\"");
  EXPECT_EQ(QuoteText("a\u2028b"), "\"a\\u2028b\"");
}

// Every operation that builds a path refuses (Put) or ignores (the others) a bad segment, in
// either place, and nothing appears outside the store's directory.
TEST_F(StoreTest, BadSegmentsNeverTouchAPath) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(put(*s, "Good", "1").has_error());
  for (const auto& c : kSegments) {
    if (c.valid) continue;
    for (bool inType : {true, false}) {
      const std::string type = inType ? c.text : "Good";
      const std::string id = inType ? "1" : c.text;
      SCOPED_TRACE(QuoteText(type) + " " + QuoteText(id));
      auto p = put(*s, type, id);
      ASSERT_TRUE(p.has_error());
      EXPECT_EQ(p.error().Message(), "docqueue: invalid segment docType=" + QuoteText(type) +
                                         " docID=" + QuoteText(id));
      auto g = s->Get(type, id);
      ASSERT_FALSE(g.has_error());
      EXPECT_FALSE(g->has_value());
      EXPECT_FALSE(s->Delete(type, id).has_error());
      EXPECT_FALSE(s->MarkDelivered(type, id).has_error());
      EXPECT_FALSE(s->IsDelivered(type, id));
    }
  }
  EXPECT_EQ(put(*s, "../x", "1").error().Message(), "docqueue: invalid segment docType=\"../x\" docID=\"1\"");
  EXPECT_EQ(put(*s, "t", "a/b").error().Message(), "docqueue: invalid segment docType=\"t\" docID=\"a/b\"");

  // The store's parent holds only the store; the store only the one good entry.
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(root_)) outside.push_back(e.path().filename().string());
  EXPECT_EQ(outside, std::vector<std::string>{"store"});
  std::vector<std::string> inside;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    inside.push_back(fs::relative(e.path(), dir_).generic_string());
  }
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (std::vector<std::string>{"Good", "Good/1.json"}));
  auto list = s->ListUndelivered();
  ASSERT_FALSE(list.has_error());
  EXPECT_EQ(list->size(), 1u);
}

}  // namespace
}  // namespace vorta::docqueue
