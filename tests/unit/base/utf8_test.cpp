#include <gtest/gtest.h>

#include "base/utf8.h"

namespace vorta {
namespace {

TEST(UTF8Test, CaseMappings) {
  EXPECT_EQ(ToLower("Неверный ПИН, Ёлка, ЯЗЫК: Wrong PIN"), "неверный пин, ёлка, язык: wrong pin");
  EXPECT_EQ(ToLower("Ђ Ї Џ ß Ω"), "ђ ї џ ß Ω");  // Cyrillic supplements follow; other scripts stay
  EXPECT_EQ(ToLower("\xff\x91Z"), "\xff\x91z");     // bytes that are not UTF-8 stay as they are
  EXPECT_EQ(ToUpperASCII("ab cd;ё"), "AB CD;ё");
}

TEST(UTF8Test, Validity) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},           {"plain", true},          {"Субъект №1 ─ €", true}, {"\xf0\x9f\x98\x80", true},
      {"\xff", false},      {"\x91\xe3\xa1", false},  {"\xc0\xaf", false},       // overlong "/"
      {"\xed\xa0\x80", false},                                                     // a surrogate
      {"\xe2\x82", false},                                                         // cut short
      {"\xf4\x90\x80\x80", false},                                                 // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.text), c.valid) << c.text;

  for (uint32_t cp : {0x41u, 0x7FFu, 0x800u, 0x0416u, 0xFFFDu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    AppendUTF8(s, cp);
    auto [decoded, len] = DecodeRune(s, 0);
    EXPECT_EQ(decoded, cp);
    EXPECT_EQ(len, s.size());
  }
}

}  // namespace
}  // namespace vorta
