#pragma once
// Windows only: a system error code as an Error with the system's own text.

#include "base/error.h"

namespace vorta::platform {

// The message the system has for code (FormatMessageW, in UTF-8, without the trailing line
// break), or "error <code>" when it has none.
Error WindowsError(unsigned long code);

}  // namespace vorta::platform
