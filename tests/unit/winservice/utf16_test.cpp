/*
 * Feeds raw byte strings to decodeUTF16 from one table and compares the trimmed UTF-8 text it
 * returns. The rows cover both readings of the input, as UTF-16LE or as plain text, and surrogates
 * that have no partner.
 */
#include <gtest/gtest.h>

#include <string>

#include "winservice/fake_runner.h"
#include "winservice/utf16.h"

namespace vorta::winservice {
namespace {

using fakes::utf16le;

TEST(DecodeUTF16Test, Cases) {
  struct Case {
    const char* name;
    // May hold zero bytes, which is why the hand-made surrogates pass an explicit length of 2:
    // without it "\x00\xD8" would end at its first byte and be empty.
    std::string bytes;
    // UTF-8. The bytes 61 62 of "ab" pair up as U+6261, which is E6 89 A1.
    std::string want;
  } cases[] = {
      {"bom and crlf", utf16le(u"SERVICE_RUNNING\r\n", true), "SERVICE_RUNNING"},
      {"no bom, spaces around", utf16le(u"  SERVICE_STOPPED \n", false), "SERVICE_STOPPED"},
      {"cyrillic", utf16le(u"Служба не существует.\r\n", true), "Служба не существует."},
      {"surrogate pair", utf16le(u"a\U0001F600b", false), "a\xF0\x9F\x98\x80" "b"},
      {"unpaired high surrogate", utf16le(u"x", false) + std::string("\x00\xD8", 2) + utf16le(u"A", false),
       "x\xEF\xBF\xBD" "A"},
      {"high surrogate at the end", utf16le(u"A", false) + std::string("\x3D\xD8", 2), "A\xEF\xBF\xBD"},
      {"lone low surrogate", std::string("\x00\xDC", 2) + utf16le(u"B", false), "\xEF\xBF\xBD" "B"},
      // Even length without a mark is always UTF-16LE, even when it was meant as ASCII.
      {"even-length ascii", "ab", "\xE6\x89\xA1"},
      {"odd length is plain text", " SERVICE_PAUSED\r\n", "SERVICE_PAUSED"},
      {"one byte", "x", "x"},
      {"empty", "", ""},
      {"only the mark", "\xFF\xFE", ""},
      {"mark then odd rest is plain text", "\xFF\xFE" "abc", "abc"},
      {"white space only", utf16le(u" \r\n\t", true), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeUTF16(c.bytes), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vorta::winservice
