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
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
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
        out += static_cast<char>(quad[0] << 2 | quad[1] >> 4);
      } else {
        if (padAt + 1 != text.size()) return illegalAt(padAt + 1);
        if ((quad[2] & 3) != 0) return illegalAt(padAt - 1);
        out += static_cast<char>(quad[0] << 2 | quad[1] >> 4);
        out += static_cast<char>((quad[1] & 15) << 4 | quad[2] >> 2);
      }
      return out;
    }
    uint32_t v = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
    out += static_cast<char>(v >> 16 & 255);
    out += static_cast<char>(v >> 8 & 255);
    out += static_cast<char>(v & 255);
    i += 4;
  }
  return out;
}

}  // namespace vorta
