// The UTM's /info/version answer. looksLikeVersion must agree with the pattern written out by
// hand ("^\d+\.\d+(\.\d+)?|<version": starts with digits, a dot and digits, or holds
// "<version"); extractVersion returns a trimmed piece of its input, or the input itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "utm/version.h"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool startsWithVersionNumber(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && digit(t[i])) ++i;
  if (i == 0 || i == t.size() || t[i] != '.') return false;
  return i + 1 < t.size() && digit(t[i + 1]);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool expected =
      startsWithVersionNumber(text) || text.find("<version") != std::string_view::npos;
  FUZZ_CHECK(vorta::utm::looksLikeVersion(text) == expected, "the version pattern");

  const std::string trimmed = vorta::utm::trimSpace(text);
  FUZZ_CHECK(trimmed.empty() || (!isSpace(trimmed.front()) && !isSpace(trimmed.back())), "trimSpace trims");
  FUZZ_CHECK(text.find(trimmed) != std::string_view::npos, "trimSpace keeps a piece of the text");

  const std::string version = vorta::utm::extractVersion(text);
  if (text.find("<version") == std::string_view::npos) {
    FUZZ_CHECK(version == text, "no version element: the text unchanged");
  } else if (version != text) {
    FUZZ_CHECK(text.find(version) != std::string_view::npos, "the version is a piece of the text");
    FUZZ_CHECK(version == vorta::utm::trimSpace(version), "the version is trimmed");
    FUZZ_CHECK(version.size() < text.size(), "the version is shorter than the answer");
  }
  return 0;
}
