#pragma once
// Internal to the platform module: where this system keeps its machine identity.

#include <string>

#include "base/error.h"

namespace vorta::platform {

Result<std::string> systemMachineIdentity();

}  // namespace vorta::platform
