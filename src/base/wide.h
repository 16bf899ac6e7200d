#pragma once
// Windows only: the agent's UTF-8 texts and paths to and from the UTF-16 of the system's wide
// calls.

#include <string>
#include <string_view>

namespace vorta {

// UTF-8 to UTF-16; an invalid byte becomes U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8 through the shared encoder; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view wide);

// The errno value closest to a Windows error code (EIO when none is): a file that does not
// exist is ENOENT, one held open by another program EACCES.
int ErrnoFromWindows(unsigned long code);

}  // namespace vorta
