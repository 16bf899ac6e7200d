#pragma once
// The wizard's console forms: the framed step header, the one-line check result, and the host
// name taken from a configured URL.

#include <iosfwd>
#include <string>
#include <string_view>

namespace vorta::wizard {

// An empty line, then the title in a double frame 66 characters wide inside (the title line is
// padded to 66 characters and ends with " ║", so it is three characters wider than the borders).
void header(std::ostream& out, std::string_view title);

// "  [✓]  <label padded to 40> (<detail>)", or just the label when detail is empty; "[✗]" when
// not ok.
void printCheck(std::ostream& out, bool ok, std::string_view label, std::string_view detail);

// The host of url without its port when url parses as a URL with a host; otherwise url with
// the prefixes "wss://", "ws://", "https://" and "http://" stripped one after the other (each
// when the text then begins with it), cut before the first "/" or ":".
std::string hostFromURL(std::string_view url);

// text in double quotes with quotes, backslashes and control characters escaped.
std::string quote(std::string_view text);

}  // namespace vorta::wizard
