#pragma once
// JSON text written by hand where a JSON tree would only copy: a string appended the way the
// JSON library writes it, and a check that a text needs no escaping at all (base64 never does,
// so a body of megabytes can be copied, or handed on, as it is).

#include <string>
#include <string_view>

namespace vorta {

// Appends text as a JSON string: quotes, backslashes and control characters escaped, other
// characters as they are. Bytes that are not UTF-8 become U+FFFD rather than failing the whole
// document. The result is the text the JSON library writes for the same string. With htmlSafe,
// "<", ">" and "&" are written as \u003c, \u003e and \u0026 as well.
void AppendJSONString(std::string& out, std::string_view text, bool htmlSafe = false);

// True when text is made only of the base64 alphabet and "=", so that it stands in a JSON
// string as it is.
bool IsBase64Text(std::string_view text);

}  // namespace vorta
