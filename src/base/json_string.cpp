/*
 * Writes JSON string text without a JSON tree. The writer lets bytes that may stay as they are
 * gather into a stretch, copied in one append when an escape or the end comes. The separate base64
 * check looks each byte up in a table built at compile time.
 */
#include "base/json_string.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace vorta {

void AppendJSONString(std::string& out, std::string_view text, bool htmlSafe) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the current stretch of bytes copied as they are
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80 && !(htmlSafe && (c == '<' || c == '>' || c == '&'))) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A length of 0 marks a byte that does not start valid UTF-8; it falls through and is
      // replaced alone, so two such bytes give two U+FFFD.
      auto [cp, len] = DecodeRune(text, i);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    out.append(text.substr(run, i - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x80) {  // other control characters, and "<", ">", "&" when HTML-safe
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += "\xef\xbf\xbd";  // U+FFFD for a byte that is not UTF-8
        }
    }
    ++i;
    run = i;
  }
  out.append(text.substr(run));
  out += '"';
}

namespace {

constexpr std::array<bool, 256> makeBase64Table() {
  std::array<bool, 256> t{};
  for (char c = 'A'; c <= 'Z'; ++c) t[static_cast<uint8_t>(c)] = true;
  for (char c = 'a'; c <= 'z'; ++c) t[static_cast<uint8_t>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) t[static_cast<uint8_t>(c)] = true;
  t['+'] = t['/'] = t['='] = true;
  return t;
}

constexpr auto kBase64Char = makeBase64Table();

}  // namespace

// Looks at characters only: "=" may stand anywhere, the length is not checked, and empty text
// passes.
bool IsBase64Text(std::string_view text) {
  for (char c : text) {
    if (!kBase64Char[static_cast<uint8_t>(c)]) return false;
  }
  return true;
}

}  // namespace vorta
