#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), strict on decode.

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorta {

std::string Base64Encode(std::string_view data);
// Fails with "illegal base64 data at input byte N" on a character outside the alphabet,
// bad padding, a length that is not a multiple of four, or set bits past the last byte (a text
// that is not the one encoding of its bytes).
Result<std::string> Base64Decode(std::string_view text);

}  // namespace vorta
