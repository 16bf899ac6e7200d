/*
 * Trims, measures, pads and escapes UTF-8 text for the console and the log. Trimming decodes whole
 * characters from both ends, since a Unicode space takes several bytes; the forward scan runs
 * first and bounds the backward one. Counting looks only at lead bytes, and escaping matches byte
 * patterns, so neither needs the decoder.
 */
#include "base/text.h"

#include <cstdint>

namespace vorta {

namespace {

bool isSpaceRune(std::uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the character that starts at i; its length goes to len (1 for a stray byte).
std::uint32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 110 means two bytes, 1110 three, 11110 four. A
  // continuation byte gives 0 and is handled as a stray.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  // The shifted mask removes the length bits. For C2 A0, 0xC2 & 0x1F is 2, and (2 << 6) | 0x20
  // gives U+00A0.
  std::uint32_t r = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    r = (r << 6) | (c & 0x3F);
  }
  len = n;
  return r;
}

// Start of the character that ends just before end.
std::size_t charStartBefore(std::string_view s, std::size_t end) {
  // The caller must pass an end above 0. The walk goes back over at most three continuation bytes,
  // as a character has no more than four bytes.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t len = 0;
    if (!isSpaceRune(decodeAt(text, b, len))) break;
    b += len;
  }
  std::size_t e = text.size();
  while (e > b) {
    std::size_t start = charStartBefore(text, e);
    std::size_t len = 0;
    std::uint32_t r = decodeAt(text, start, len);
    // If the decoded character does not reach e, stray bytes follow it. They are not white space,
    // so trimming ends there.
    if (start + len != e || !isSpaceRune(r)) break;
    e = start;
  }
  return std::string(text.substr(b, e - b));
}

std::string TrimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

void AppendOneLine(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the run of bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view esc;
    std::size_t len = 1;
    char hex[5] = {'\\', 'x', 0, 0, 0};
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default:
          hex[2] = kHex[c >> 4];
          hex[3] = kHex[c & 15];
          esc = std::string_view(hex, 4);
      }
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      esc = "\\u0085";
      len = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // The two separators are E2 80 A8 and E2 80 A9; they differ in the last bit, which the 0xFE
      // mask above ignores.
      esc = static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      len = 3;
    } else {
      continue;
    }
    out.append(text.substr(plain, i - plain));
    out.append(esc);
    // The loop's own ++i steps over the last byte of the escaped character.
    i += len - 1;
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendOneLine(out, text);
  return out;
}

std::string PadRight(std::string_view text, std::size_t width) {
  std::string out(text);
  // Six Cyrillic letters are 12 bytes but count as 6, so width 8 adds two spaces.
  std::size_t w = CodePoints(text);
  if (w < width) out.append(width - w, ' ');
  return out;
}

}  // namespace vorta
