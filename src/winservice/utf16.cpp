#include "winservice/utf16.h"

#include <cstdint>

#include "base/utf8.h"

namespace vorta::winservice {

namespace {

std::string fromUTF16LE(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  auto unit = [&](size_t i) -> char16_t {
    return static_cast<char16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8));
  };
  const size_t n = b.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    char16_t u = unit(2 * i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char16_t lo = unit(2 * (i + 1));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUTF8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUTF8(out, 0xFFFD);
    } else {
      AppendUTF8(out, u);
    }
  }
  return out;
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
  const bool atLeastTwo = bytes.size() >= 2;
  if (atLeastTwo && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    bytes.remove_prefix(2);
  }
  if (atLeastTwo && bytes.size() % 2 == 0) return trimSpace(fromUTF16LE(bytes));
  return trimSpace(bytes);
}

}  // namespace vorta::winservice
