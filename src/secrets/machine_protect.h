#pragma once
// Internal to the secrets module: the platform's machine-bound protect/unprotect pair and the
// strict unwrap built on it. Callers outside the module use secrets.h.

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorta::secrets {

// The platform primitives. Errors carry the cause only; secrets.cpp adds the
// "secrets: CryptProtectData" / "secrets: CryptUnprotectData" prefixes.
Result<std::string> protectForMachine(std::string_view data);
Result<std::string> unprotectForMachine(std::string_view blob);

// Unwraps a blob that must have been made on this computer; empty in, empty out.
// Fails with "secrets: CryptUnprotectData: <cause>". Used by UnwrapString only.
Result<std::string> unwrapStrict(std::string_view blob);

}  // namespace vorta::secrets
