/*
 * Builds the text forms of the wizard's dialogue: framed titles, check lines, host names and
 * quoted strings. The functions keep no state between calls; they write to the given stream or
 * return a new string.
 */
#include "wizard/format.h"

#include <cstdio>
#include <ostream>

#include "base/text.h"
#include "net/ws_url.h"

namespace vorta::wizard {

namespace {

constexpr std::size_t kFrameWidth = 66;
constexpr std::size_t kCheckLabelWidth = 40;

// n counts pieces, not bytes: "═" takes three bytes in UTF-8, so a bar of 66 pieces is 198 bytes
// long.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

}  // namespace

void header(std::ostream& out, std::string_view title) {
  const std::string bar = repeat("═", kFrameWidth);
  out << "\n";
  out << "╔" << bar << "╗\n";
  out << "║  " << PadRight(title, kFrameWidth) << " ║\n";
  out << "╚" << bar << "╝\n";
}

void printCheck(std::ostream& out, bool ok, std::string_view label, std::string_view detail) {
  out << "  " << (ok ? "[✓]" : "[✗]") << "  ";
  if (detail.empty()) {
    out << label << "\n";
    return;
  }
  out << PadRight(label, kCheckLabelWidth) << " (" << detail << ")\n";
}

std::string hostFromURL(std::string_view url) {
  if (auto u = net::ParseURLParts(url); u && u->hasAuthority && !u->host.empty()) return u->host;
  for (std::string_view prefix : {"wss://", "ws://", "https://", "http://"}) {
    if (url.substr(0, prefix.size()) == prefix) url.remove_prefix(prefix.size());
  }
  // With no "/" or ":" the search gives npos and substr keeps the whole text; "localhost:8080/x"
  // gives "localhost".
  return std::string(url.substr(0, url.find_first_of("/:")));
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, bytes of Cyrillic UTF-8 text are negative and would pass the `< 0x20`
    // test; as unsigned they are copied unchanged.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      // The escape is four characters and a terminator, for example \x1b for byte 0x1B, so eight
      // bytes are enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace vorta::wizard
