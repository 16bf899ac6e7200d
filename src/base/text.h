#pragma once
// Console text helpers: trimming white space and padding columns by characters. Russian texts
// take two bytes a letter in UTF-8, so a column padded by bytes would come out ragged.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorta {

// text without leading and trailing white space (ASCII white space and the Unicode space
// characters such as U+00A0 and U+3000).
std::string TrimSpace(std::string_view text);

// text without its trailing "/" characters (a base URL before a path is appended).
std::string TrimTrailingSlashes(std::string_view text);

// Number of Unicode code points in UTF-8 text (every byte that does not continue a character).
std::size_t CodePoints(std::string_view text);

// text followed by spaces up to width code points; unchanged when it is that wide or wider.
std::string PadRight(std::string_view text, std::size_t width);

// Appends text with every character that could end or break a line shown escaped: the ASCII
// control characters as "\n", "\r", "\t" or "\xHH", and NEL, LINE SEPARATOR and PARAGRAPH
// SEPARATOR as "\u0085", "\u2028", "\u2029". Everything else, spaces and backslashes
// included, stays as it is. Used for values that came from outside and go into one log line.
void AppendOneLine(std::string& out, std::string_view text);
std::string OneLine(std::string_view text);

}  // namespace vorta
