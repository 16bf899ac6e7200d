#include "base/base64.h"

#include <array>
#include <cstdint>

namespace vorta {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kTable = makeTable();

Error illegalAt(size_t pos) {
  return Error::New("illegal base64 data at input byte " + std::to_string(pos));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  // Written straight into the sized result: documents are megabytes, and a character at a time
  // through the string's growth checks costs several times the encoding itself.
  std::string out((data.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18 & 63];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = kAlphabet[v >> 6 & 63];
    *o++ = kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    *o++ = kAlphabet[v >> 18 & 63];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18 & 63];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = kAlphabet[v >> 6 & 63];
    *o++ = '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Decoded straight into the sized result (a body is decoded once, into its final buffer).
  std::string out(text.size() / 4 * 3, '\0');
  char* o = out.data();
  size_t i = 0;
  while (i < text.size()) {
    uint32_t quad[4];
    int have = 0;
    for (; have < 4; ++have) {
      size_t pos = i + static_cast<size_t>(have);
      if (pos >= text.size()) {
        // A trailing group shorter than four characters is missing its padding.
        return illegalAt(pos);
      }
      char c = text[pos];
      if (c == '=') break;
      int8_t v = kTable[static_cast<uint8_t>(c)];
      if (v < 0) return illegalAt(pos);
      quad[have] = static_cast<uint8_t>(v);  // 0..63 here
    }
    if (have < 4) {
      // Padding: only "xx==" or "xxx=", and it must end the input.
      size_t padAt = i + static_cast<size_t>(have);
      // The bits of the last character that fall past the final byte must be zero: otherwise
      // several texts would decode to the same bytes, and only one of them is the encoding.
      if (have < 2) return illegalAt(padAt);
      if (have == 2) {
        if (padAt + 1 >= text.size() || text[padAt + 1] != '=') return illegalAt(padAt + 1);
        if (padAt + 2 != text.size()) return illegalAt(padAt + 2);
        if ((quad[1] & 15) != 0) return illegalAt(padAt - 1);
        *o++ = static_cast<char>(quad[0] << 2 | quad[1] >> 4);
      } else {
        if (padAt + 1 != text.size()) return illegalAt(padAt + 1);
        if ((quad[2] & 3) != 0) return illegalAt(padAt - 1);
        *o++ = static_cast<char>(quad[0] << 2 | quad[1] >> 4);
        *o++ = static_cast<char>((quad[1] & 15) << 4 | quad[2] >> 2);
      }
      break;
    }
    uint32_t v = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
    *o++ = static_cast<char>(v >> 16 & 255);
    *o++ = static_cast<char>(v >> 8 & 255);
    *o++ = static_cast<char>(v & 255);
    i += 4;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace vorta
