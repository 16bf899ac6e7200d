/*
 * Checks how the UTM's listing of outgoing documents becomes a list of type, identifier and URL.
 * splitOptOutURL is tested alone on single URLs; parseOptOutListing is tested on whole XML bodies,
 * including broken ones. The parse helper copies its result into the local Entry type, so that
 * whole lists can be compared and printed at once.
 */
#include <gtest/gtest.h>

#include "cmd/optout_listing.h"

namespace vorta::cmd {
namespace {

TEST(SplitOptOutURL, TypeAndIdentifierFromFullURLsAndBarePaths) {
  struct Case {
    const char* url;
    const char* type;  // nullptr: not accepted
    const char* id;
  } cases[] = {
      {"http://localhost:8080/opt/out/WayBill_v4/12345", "WayBill_v4", "12345"},
      {"http://localhost:8080/opt/out/WayBill_v4/12345?replyId=abc/opt/out/x/y", "WayBill_v4", "12345"},
      {"/opt/out/WayBill_v4/12345", "WayBill_v4", "12345"},
      {"/opt/out/WayBill_v4/12345/", "WayBill_v4", "12345"},
      {"/opt/out//WayBill_v4/12345", "WayBill_v4", "12345"},   // "/" removed from both ends
      {"/opt/out/WayBill_v4/12345/extra", "WayBill_v4", "12345"},
      {"http://h/base/opt/out/A/1/opt/out/B/2", "B", "2"},     // the last occurrence counts
      {"/opt/out/bad type/7", "bad type", "7"},                // the segment rule is not checked here
      {"/opt/out/WayBill_v4", nullptr, nullptr},               // no identifier
      {"/opt/out/WayBill_v4/", nullptr, nullptr},
      {"/opt/out/WayBill_v4//12", nullptr, nullptr},           // empty identifier part
      {"/opt/out/", nullptr, nullptr},
      {"/opt/in/WayBill_v4/1", nullptr, nullptr},
      {"/opt/outx/A/1", nullptr, nullptr},
      {"/x?/opt/out/A/1", nullptr, nullptr},                   // only the part before "?" counts
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = splitOptOutURL(c.url);
    // A null type marks a URL that must be refused; the loop moves on before got is dereferenced.
    if (!c.type) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->docType, c.type);
    EXPECT_EQ(got->docID, c.id);
  }
}

struct Entry {
  std::string type, id, url;
  bool operator==(const Entry&) const = default;
};

// Keeps the order of the listing, so the comparisons below check order and duplicates as well as
// content.
std::vector<Entry> parse(std::string_view body) {
  std::vector<Entry> out;
  for (auto& e : parseOptOutListing(body)) out.push_back({e.DocType, e.DocID, e.URL});
  return out;
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in the same namespace
// as Entry; without it a failed comparison would not show the fields legibly.
void PrintTo(const Entry& e, std::ostream* os) { *os << "{" << e.type << ", " << e.id << ", " << e.url << "}"; }

// Elements are chosen by their local name "url", whatever the prefix or depth, so "urls" is passed
// over. CDATA counts as text and a comment before the text does not hide it.
TEST(ParseOptOutListing, FullURLsAndBarePathsInAnyNamespaceAndDepth) {
  const std::string body = R"(<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<ns:A xmlns:ns="urn:x" xmlns="urn:default">
  <ns:url replyId="r-1">http://localhost:8080/opt/out/WayBill_v4/101?x=1&amp;y=2</ns:url>
  <url>
     /opt/out/TTNHISTORYF2REG/102
  </url>
  <group><deeper><other:url xmlns:other="urn:o">/opt/out/Ticket/103</other:url></deeper></group>
  <ns:url>/opt/out/bad type/104</ns:url>
  <ns:url>/opt/out/NoID</ns:url>
  <ns:url>/opt/out//</ns:url>
  <ns:url></ns:url>
  <ns:url/>
  <ns:urls>/opt/out/NotAURLElement/1</ns:urls>
  <ns:url><![CDATA[/opt/out/Cdata/105]]></ns:url>
  <ns:url><!-- note -->/opt/out/AfterComment/106</ns:url>
  <ns:ver>2</ns:ver>
</ns:A>
)";
  // The URL is the element's text with entities decoded and surrounding white space removed, and
  // it keeps its query: "x=1&amp;amp;y=2" comes back as "x=1&y=2". Entries without a type or
  // identifier are dropped without ending the reading.
  EXPECT_EQ(parse(body), (std::vector<Entry>{
                             {"WayBill_v4", "101", "http://localhost:8080/opt/out/WayBill_v4/101?x=1&y=2"},
                             {"TTNHISTORYF2REG", "102", "/opt/out/TTNHISTORYF2REG/102"},
                             {"Ticket", "103", "/opt/out/Ticket/103"},
                             {"bad type", "104", "/opt/out/bad type/104"},
                             {"Cdata", "105", "/opt/out/Cdata/105"},
                             {"AfterComment", "106", "/opt/out/AfterComment/106"},
                         }));
}

TEST(ParseOptOutListing, TheTextIsTheFirstCharacterDataOnly) {
  // A child element before the text is skipped; white space before a child is the text (empty).
  EXPECT_EQ(parse("<A><url><b/>/opt/out/T/1</url></A>"), (std::vector<Entry>{{"T", "1", "/opt/out/T/1"}}));
  // The single space is the first character data; trimmed, it is empty, so the path inside the
  // child is not used.
  EXPECT_EQ(parse("<A><url> <b>/opt/out/T/1</b></url></A>"), std::vector<Entry>{});
  EXPECT_EQ(parse("<A><url>/opt/out/T/2<b/>tail</url></A>"), (std::vector<Entry>{{"T", "2", "/opt/out/T/2"}}));
}

// An entry counts once markup follows its text, even if that markup is itself faulty:
// "T/3</ns:ur>" keeps T/3, whereas "T/3" at the end of input may be a cut-off identifier and is
// dropped. An unknown entity likewise spoils the text it stands in.
TEST(ParseOptOutListing, AFaultEndsTheReadingAndKeepsWhatCameBefore) {
  // The root is left open here, so that each case can add its own fault after two complete
  // entries.
  const std::string head = R"(<?xml version="1.0"?><ns:A xmlns:ns="urn:x">)"
                           "<ns:url>/opt/out/T/1</ns:url><ns:url>/opt/out/T/2</ns:url>";
  const std::vector<Entry> two = {{"T", "1", "/opt/out/T/1"}, {"T", "2", "/opt/out/T/2"}};
  struct Case {
    const char* name;
    std::string body;
    std::vector<Entry> want;
  } cases[] = {
      {"mismatched end tag", head + "<ns:ver>2</ns:vr><ns:url>/opt/out/T/3</ns:url></ns:A>", two},
      {"end of input", head + "<ns:url>/opt/out/T/3</ns:url>", {two[0], two[1], {"T", "3", "/opt/out/T/3"}}},
      {"text cut off by the end", head + "<ns:url>/opt/out/T/3", two},
      {"fault in the end tag after the text", head + "<ns:url>/opt/out/T/3</ns:ur>", {two[0], two[1], {"T", "3", "/opt/out/T/3"}}},
      {"unknown entity in the text", head + "<ns:url>/opt/out/T/3&bogus;</ns:url></ns:A>", two},
      {"junk after the document", head + "</ns:A><url>/opt/out/T/3</url>", two},
      {"not XML", "garbage /opt/out/T/1", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.body), c.want);
  }
}

// 50,000 elements make a body of about 2.9 MB. Checking the last identifier as well as the count
// shows that the end of the listing was reached.
TEST(ParseOptOutListing, ALargeListingIsReadWhole) {
  std::string body = "<A>";
  for (int i = 0; i < 50000; ++i) body += "<url>http://localhost:8080/opt/out/WayBill_v4/" + std::to_string(i) + "</url>\n";
  body += "</A>";
  auto got = parseOptOutListing(body);
  ASSERT_EQ(got.size(), 50000u);
  EXPECT_EQ(got.back().DocID, "49999");
}

}  // namespace
}  // namespace vorta::cmd
