#pragma once
// Lower-case hexadecimal SHA-256.

#include <string>
#include <string_view>

namespace vorta {

std::string Sha256Hex(std::string_view data);
std::string HexLower(std::string_view bytes);

}  // namespace vorta
