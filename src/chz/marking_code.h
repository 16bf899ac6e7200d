#pragma once
// The structure of a marking code as scanned: an identifier part, optionally followed by the GS
// separator (byte 0x1D) and a crypto tail. Codes from different sources are matched by the
// identifier part.

#include <string_view>

namespace vorta::chz {

inline constexpr char kGS = '\x1d';

// The code up to, not including, its first GS byte (the whole code when it has none).
inline std::string_view CodeKey(std::string_view code) { return code.substr(0, code.find(kGS)); }

// The 14 digits after a leading "01" when the code is at least 16 characters long and those
// are all decimal digits (the GTIN's application identifier); empty otherwise.
inline std::string_view GTINFromCode(std::string_view code) {
  if (code.size() < 16 || code.substr(0, 2) != "01") return {};
  for (char c : code.substr(2, 14)) {
    if (c < '0' || c > '9') return {};
  }
  return code.substr(2, 14);
}

}  // namespace vorta::chz
