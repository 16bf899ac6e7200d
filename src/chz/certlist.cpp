/*
 * Turns text listings into certificate records and container names. The text is cut into lines,
 * and parseCryptcpList feeds them one by one into a single open record, which a blank line, a dash
 * separator or the end of the text closes. The INN is taken from the subject only at that closing
 * step. Lines that fit nothing are skipped, so no function here reports an error. The line views
 * point into the caller's text, which has to outlive the parse.
 */
#include "chz/certlist.h"

#include <re2/re2.h>

#include <optional>

#include "base/text.h"
#include "base/utf8.h"

namespace vorta::chz {

namespace {

// The whole line must match: "1-------" is a separator, "1--" is not, since at least three dashes
// are needed.
const re2::RE2& separatorPattern() {
  static const re2::RE2 re(R"(^\d+[-]{3,}\s*$)");
  return re;
}

// RE2 has no lookahead, so the last group consumes one non-digit or the end of the text instead; a
// run of 13 digits therefore gives no match rather than its first 12. RE2's \b knows ASCII letters
// only, which is why it stands before INN but not before ИНН.
const re2::RE2& innPattern() {
  static const re2::RE2 re(R"((?i)(?:\bINN|ИНН(?:[ \t]*[ЮФ]Л)?)\s*=\s*(\d{10,12})(?:[^\d]|$))");
  return re;
}

// Compiled at start, so that a bad pattern shows at once rather than on the first listing.
[[maybe_unused]] const bool patternsReady = separatorPattern().ok() && innPattern().ok();

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // The piece after the last newline is stored too, even when empty: "a\n" gives "a" and "", and
    // an empty text gives one empty line.
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The first matching branch wins, and a repeated key overwrites the earlier value. The Russian
// validity fragments leave out their first letter, so they match whatever its case.
void applyField(Cert& c, const std::string& key, const std::string& value) {
  if (contains(key, "subject") || contains(key, "субъект") || contains(key, "кому выдан")) {
    c.Subject = value;
  } else if (contains(key, "issuer") || contains(key, "издатель") || contains(key, "кем выдан")) {
    c.Issuer = value;
  } else if (contains(key, "sha1") || startsWith(key, "thumbprint") || startsWith(key, "отпечаток")) {
    c.Thumbprint = normalThumbprint(value);
  } else if (contains(key, "not valid after") || contains(key, "ействителен до") ||
             contains(key, "ействителен по")) {
    c.NotAfter = value;
  }
}

}  // namespace

// Only the space character is dropped, tabs stay: "ab cd 12" becomes "ABCD12".
std::string normalThumbprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return ToUpperASCII(out);
}

std::string innFromSubject(std::string_view subject) {
  std::string inn;
  if (re2::RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), innPattern(), &inn)) return inn;
  return {};
}

std::vector<Cert> parseCryptcpList(std::string_view text) {
  std::vector<Cert> out;
  std::optional<Cert> cur;
  auto flush = [&] {
    if (cur && !cur->Thumbprint.empty()) {
      cur->INN = innFromSubject(cur->Subject);
      out.push_back(std::move(*cur));
    }
    // Moving the value out does not empty the optional, so it is reset here; otherwise the next
    // lines would land in the moved-from record.
    cur.reset();
  };
  for (std::string_view line : splitLines(text)) {
    if (line.empty()) {
      flush();
      continue;
    }
    if (re2::RE2::FullMatch(re2::StringPiece(line.data(), line.size()), separatorPattern())) {
      flush();
      cur.emplace();
      continue;
    }
    // A listing may start without a separator, and a record may follow a blank line directly; the
    // first non-empty line then opens it.
    if (!cur) cur.emplace();
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    // Only the first colon splits the line, so a value such as "01/02/2030 12:30:00" keeps its own
    // colons.
    applyField(*cur, ToLower(TrimSpace(line.substr(0, colon))), TrimSpace(line.substr(colon + 1)));
  }
  flush();
  return out;
}

std::vector<std::string> parseEnumCont(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view line : splitLines(text)) {
    // Whatever precedes the prefix is cut off, an opening quote included, so in practice the
    // trimming below removes the closing one.
    std::size_t at = line.find(R"(\\.\)");
    if (at == std::string_view::npos) continue;
    std::string name = TrimSpace(line.substr(at));
    std::size_t b = name.find_first_not_of("'\"");
    std::size_t e = name.find_last_not_of("'\"");
    name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
    if (name.empty()) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || n == name;
    if (!seen) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace vorta::chz
