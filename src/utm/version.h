#pragma once
// The UTM's answer to GET /info/version: how it is recognised and how the version text is taken
// from it.

#include <string>
#include <string_view>

namespace vorta::utm {

// Text without leading and trailing white space.
std::string trimSpace(std::string_view text);

// The version pattern "^\d+\.\d+(\.\d+)?|<version": the text begins with a version number or
// contains "<version" anywhere.
bool looksLikeVersion(std::string_view text);

// The version text of a trimmed reply: a reply with a version element gives what lies between
// its first ">" and its last "</" (trimmed); anything else is returned unchanged.
std::string extractVersion(std::string_view text);

}  // namespace vorta::utm
