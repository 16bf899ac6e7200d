#pragma once
// The quoted form used in error texts for names that came from outside: double quotes around
// the text, with quotes, backslashes, control characters and bytes that are not UTF-8 escaped,
// so a message shows exactly what was refused and cannot be broken into several log lines.

#include <string>
#include <string_view>

namespace vorta {

std::string QuoteText(std::string_view text);

}  // namespace vorta
