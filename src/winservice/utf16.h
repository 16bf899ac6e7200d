#pragma once
// The service wrapper writes its console output in UTF-16LE; this turns it into trimmed UTF-8.

#include <string>
#include <string_view>

namespace vorta::winservice {

// A leading FF FE byte-order mark is dropped. Two or more bytes of even length (after the mark)
// are decoded as UTF-16LE, an unpaired surrogate becoming U+FFFD; an odd length or fewer than two
// bytes is taken as text as it is. White space around the result is trimmed either way.
std::string decodeUTF16(std::string_view bytes);

}  // namespace vorta::winservice
