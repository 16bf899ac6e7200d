#pragma once
// The JSON conventions of every local API route (internal to localapi; brings nlohmann/json):
// request bodies are read with decodeBody, answers written with writeJSON, errors as
// {"error": "<English message>"}.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "localapi/http.h"

namespace vorta::localapi {

using OrderedJSON = nlohmann::ordered_json;

// Writes the value with "Content-Type: application/json" and one line break after it. "<", ">"
// and "&" inside strings are written as \u003c, \u003e, \u0026, so an answer is never taken for
// markup; text that is not UTF-8 is written with U+FFFD in place of the bad bytes.
void writeJSON(Response& w, int status, const OrderedJSON& value);

// The same for JSON text written elsewhere (a JsonWriter in its HTML-safe form, which escapes the
// same characters): large answers are written straight into text instead of building a value.
void writeJSONText(Response& w, int status, std::string text);

// {"error": message}.
void writeError(Response& w, int status, std::string_view message);

// Whether the body is one JSON value (only the first value is read) that fits the record:
// target.bind(JSONFields&) names its fields. The body is at most 1 MiB (a longer one was not read
// whole and fails), must be UTF-8 and nests at most kJSONMaxDepth levels. "null" leaves every
// field empty. On failure the answer 400 {"error":"invalid json"} is already written.
template <class T>
bool decodeBody(Response& w, const Request& r, T& target) {
  if (!r.bodyTooLarge) {
    auto doc = ParseFirstJSON(r.body);
    if (doc) {
      JSONFields fields(*doc);
      target.bind(fields);
      if (fields.Ok()) return true;
    }
  }
  writeError(w, 400, "invalid json");
  return false;
}

}  // namespace vorta::localapi
