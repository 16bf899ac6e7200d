/*
 * Interprets what a person types at the wizard's prompts. Each parser trims the answer first;
 * yes/no answers are also lower-cased, so that they can be compared with a few fixed words. A
 * choice or log level that does not fit gives nothing, which leaves the reaction to the caller,
 * whereas an unknown yes/no answer counts as no.
 */
#include "wizard/answers.h"

#include "base/text.h"

namespace vorta::wizard {

namespace {

// Lower-cases ASCII letters and the Cyrillic capitals U+0400..U+042F in UTF-8 text; everything
// else is kept as it is. Yes/no words are Latin or Russian, so no other script matters here.
std::string lowerLatinCyrillic(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      continue;
    }
    // The capitals handled here are two-byte sequences led by 0xD0. The second byte decides the
    // shift, and whether the lower-case letter has the lead byte 0xD1 instead.
    if (c == 0xD0 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x8F) {  // Ѐ..Џ -> ѐ..џ (U+0450..U+045F)
        out += static_cast<char>(0xD1);
        // "Ё" is D0 81 and becomes "ё", D1 91.
        out += static_cast<char>(n + 0x10);
        ++i;
        continue;
      }
      if (n >= 0x90 && n <= 0x9F) {  // А..П -> а..п
        out += static_cast<char>(0xD0);
        // "Д" is D0 94 and becomes "д", D0 B4; the lead byte stays.
        out += static_cast<char>(n + 0x20);
        ++i;
        continue;
      }
      if (n >= 0xA0 && n <= 0xAF) {  // Р..Я -> р..я (U+0440..U+044F)
        out += static_cast<char>(0xD1);
        // "Р" is D0 A0 and becomes "р", D1 80.
        out += static_cast<char>(n - 0x20);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::string normalizeAnswer(std::string_view answer) { return lowerLatinCyrillic(TrimSpace(answer)); }

bool parseYes(std::string_view answer, bool emptyIsYes) {
  const std::string a = normalizeAnswer(answer);
  if (a.empty()) return emptyIsYes;
  // Only whole words count, so "yeah" is a no.
  return a == "y" || a == "yes" || a == "д" || a == "да";
}

bool emptyMeansYes(std::string_view prompt) {
  // The blank after the bracket is part of the match; a prompt ending in "[Y/n]" alone does not
  // count.
  constexpr std::string_view kYesDefault = "[Y/n] ";
  return prompt.size() >= kYesDefault.size() && prompt.substr(prompt.size() - kYesDefault.size()) == kYesDefault;
}

std::optional<int> parseChoice(std::string_view answer, int count) {
  const std::string a = TrimSpace(answer);
  // Nine digits give at most 999999999, which fits a 32-bit int, so the sum below cannot overflow.
  // Leading zeros count towards the limit.
  if (a.empty() || a.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : a) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // Refuses "0" as well, and with a count of 0 every answer.
  if (n < 1 || n > count) return std::nullopt;
  return n;
}

std::optional<std::string> parseLogLevel(std::string_view answer) {
  const std::string a = TrimSpace(answer);
  if (a.empty() || a == "1") return "info";
  if (a == "2") return "debug";
  if (a == "3") return "warn";
  if (a == "4") return "error";
  return std::nullopt;
}

}  // namespace vorta::wizard
