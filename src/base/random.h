#pragma once
// Bytes from the system's cryptographic random source.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace vorta {

// n random bytes; fails only when the random source does.
Result<std::string> RandomBytes(std::size_t n);

}  // namespace vorta
