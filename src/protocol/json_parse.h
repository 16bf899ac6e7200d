#pragma once
// Internal to the protocol module: a JSON parse whose strings are moved into the tree rather
// than copied, so a frame that carries a body of megabytes holds it once, not twice, while it is
// read. The error text is the parser's, without its "[json.exception...] " tag.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vorta::protocol::detail {

Result<nlohmann::ordered_json> parseJSON(std::string_view text);

}  // namespace vorta::protocol::detail
