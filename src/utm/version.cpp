/*
 * Recognises a version reply and takes the version text out of it. Callers use the functions in a
 * fixed order: trimSpace first, because the pattern's "^" would miss a number after a blank, then
 * looksLikeVersion, because extractVersion hands back unrecognised text unchanged.
 */
#include "utm/version.h"

#include <re2/re2.h>

namespace vorta::utm {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Compiled once, at start.
const re2::RE2& versionPattern() {
  // The "^" binds only the number branch, and nothing anchors the end, so "4.2.0-b1" matches too.
  static const re2::RE2 re(R"(^\d+\.\d+(\.\d+)?|<version)");
  return re;
}
[[maybe_unused]] const re2::RE2& compiledAtStart = versionPattern();

}  // namespace

std::string trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool looksLikeVersion(std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), versionPattern());
}

std::string extractVersion(std::string_view text) {
  if (text.find("<version") == std::string_view::npos) return std::string(text);
  size_t open = text.find('>');
  size_t close = text.rfind("</");
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    return std::string(text);
  }
  // For "<version>4.2.0</version>" open is 8 and close is 14, which leaves 5 characters.
  return trimSpace(text.substr(open + 1, close - open - 1));
}

}  // namespace vorta::utm
