#pragma once
// The console text of the CryptoPro tools. On Windows they write in the console's code page,
// IBM 866 (DOS Cyrillic); on Linux they write in the locale's encoding, nowadays UTF-8.

#include <string>
#include <string_view>

namespace vorta::chz {

// IBM code page 866 to UTF-8: bytes below 0x80 stay, bytes from 0x80 up become the code page's
// characters (Cyrillic, box drawing, a few signs).
std::string cp866ToUTF8(std::string_view bytes);

// Console text of a tool as UTF-8: taken as it is when it is already valid UTF-8 (the Linux
// tools under a UTF-8 locale; plain ASCII alike), else decoded from CP866.
std::string decodeToolText(std::string_view bytes);

}  // namespace vorta::chz
