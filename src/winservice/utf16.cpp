/*
 * Converts captured console bytes to trimmed UTF-8: decodeUTF16 drops the byte-order mark, picks
 * the decoding by length and trims the result.
 */
#include "winservice/utf16.h"

#include <cstdint>

#include "base/utf8.h"

namespace vorta::winservice {

namespace {

std::string fromUTF16LE(std::string_view b) {
  std::u16string units(b.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    // The low byte comes first: 3C 04 gives U+043C. The casts to uint8_t keep bytes from 0x80 up
    // from being sign-extended into the other half.
    units[i] = static_cast<char16_t>(static_cast<uint8_t>(b[2 * i]) | (static_cast<uint8_t>(b[2 * i + 1]) << 8));
  }
  return UTF16ToUTF8(units);
}

std::string trimSpace(std::string_view s) {
  const std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string decodeUTF16(std::string_view bytes) {
  // Measured before the mark is removed, so a lone FF FE still takes the UTF-16 branch and gives
  // an empty string.
  const bool atLeastTwo = bytes.size() >= 2;
  if (atLeastTwo && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    bytes.remove_prefix(2);
  }
  if (atLeastTwo && bytes.size() % 2 == 0) return trimSpace(fromUTF16LE(bytes));
  return trimSpace(bytes);
}

}  // namespace vorta::winservice
