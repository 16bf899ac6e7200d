#pragma once

#include <string>

#include "base/error.h"

namespace vorta::platform {

// Absolute path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace vorta::platform
