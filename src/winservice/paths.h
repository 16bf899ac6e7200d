#pragma once

#include <string>

#include "base/error.h"

namespace vorta::winservice {

// agent.log in the directory of the executable at exe, or the bare name when exe is an error.
std::string logPathBeside(const Result<std::string>& exe);

}  // namespace vorta::winservice
