/*
 * Turns values, ready JSON text and error messages into HTTP answers; writeError goes through
 * writeJSON, which goes through writeJSONText, so status, header and final line break are set in
 * one place.
 */
#include "localapi/json_io.h"

namespace vorta::localapi {

void writeJSON(Response& w, int status, const OrderedJSON& value) {
  // The replacing handler matters: the default one throws on invalid UTF-8.
  const std::string text = value.dump(-1, ' ', false, OrderedJSON::error_handler_t::replace);
  // These characters occur in the JSON text only inside strings.
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  writeJSONText(w, status, std::move(out));
}

void writeJSONText(Response& w, int status, std::string text) {
  text += '\n';
  w.status = status;
  w.SetHeader("Content-Type", "application/json");
  w.body = std::move(text);
}

void writeError(Response& w, int status, std::string_view message) {
  writeJSON(w, status, OrderedJSON{{"error", message}});
}

}  // namespace vorta::localapi
