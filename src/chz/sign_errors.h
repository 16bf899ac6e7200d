#pragma once
// Classification of a failed signing run by the tool's own words. The class word leads the
// message ("cert_not_found: ...", "pin_required: ..."), and callers look for it in the text.

#include <string_view>

#include "base/error.h"

namespace vorta::chz {

// The first class with a substring of the lower-cased text wins: bad_csptest_args,
// cert_not_found, token_not_plugged, pin_required; otherwise "sign_failed: <runErr> (stderr:
// <text>)", the only class that wraps the run error. text is the tool's output, trimmed.
Error mapSignError(const Error& runErr, std::string_view text);

// Whether the error is of class cert_not_found.
bool isCertNotFound(const Error& err);

}  // namespace vorta::chz
