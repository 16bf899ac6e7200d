/*
 * Walks text one character at a time: ValidUTF8 and ToLower step by the length DecodeRune reports,
 * where 0 marks a byte that starts no valid sequence, and ToLower and UTF16ToUTF8 encode through
 * AppendUTF8. The functions share no state.
 */
#include "base/utf8.h"

namespace vorta {

// Does not check cp, so callers must not pass a surrogate or a value above U+10FFFF. U+20AC, for
// example, takes the three-byte branch and gives E2 82 AC.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool ValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = DecodeRune(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = DecodeRune(text, i);
    if (len == 0) {
      // Copies the bad byte and moves on by one, so decoding resumes at the very next byte.
      out += text[i++];
      continue;
    }
    if (cp >= 'A' && cp <= 'Z') {
      out += static_cast<char>(cp + ('a' - 'A'));
    } else if (cp >= 0x0410 && cp <= 0x042F) {  // А..Я
      // U+0410 becomes U+0430. Both forms take two bytes, as in the branch below, so the result is
      // as long as the input.
      AppendUTF8(out, cp + 0x20);
    } else if (cp >= 0x0400 && cp <= 0x040F) {  // Ѐ..Џ, Ё among them
      AppendUTF8(out, cp + 0x50);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string ToUpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

std::string UTF16ToUTF8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  const size_t n = units.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const char16_t lo = units[i + 1];
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        AppendUTF8(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // A lone surrogate is replaced by itself; the unit after it still gets its own turn.
    AppendUTF8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

}  // namespace vorta
