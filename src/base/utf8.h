#pragma once
// UTF-8 text: decoding one character, encoding one, checking a whole text, and the case
// mappings that messages from tools and servers are matched with.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vorta {

// Decodes the UTF-8 sequence at text[i]: the code point and its length in bytes, or length 0
// when text[i] does not start a valid, shortest-form sequence.
inline std::pair<uint32_t, size_t> DecodeRune(std::string_view text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + len > text.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Appends the UTF-8 form of the code point cp.
void AppendUTF8(std::string& out, uint32_t cp);

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string UTF16ToUTF8(std::u16string_view units);

// Whether the whole text is well-formed UTF-8.
bool ValidUTF8(std::string_view text);

// Latin and Cyrillic letters in lower case; every other byte stays as it is, invalid UTF-8
// included.
std::string ToLower(std::string_view text);

// ASCII letters in upper case; every other byte stays as it is.
std::string ToUpperASCII(std::string_view text);

}  // namespace vorta
