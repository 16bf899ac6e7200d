/*
 * Replaces characters outside a small ASCII set with "-", so that itemName can check the result
 * and use it as a queue item's name.
 */
#include "chzcloud/segment.h"

#include "base/utf8.h"

namespace vorta::chzcloud {

namespace {

bool allowed(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

}  // namespace

std::string sanitizeSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (allowed(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '-';
    auto [cp, len] = DecodeRune(text, i);
    (void)cp;
    // Steps over the whole character, so "é" gives one "-"; the fallback to 1 keeps the loop
    // moving.
    i += len == 0 ? 1 : len;
  }
  return out;
}

}  // namespace vorta::chzcloud
