#pragma once
// A look at a received frame's top level without parsing it: its "type", its "id" and where its
// "body_b64" text lies, found by walking the JSON text once. The tunnel uses it to refuse a
// request before its body is parsed (a refused body of megabytes then costs nothing more), and
// to lift the body out of the frame's text instead of copying it through a JSON tree.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorta::protocol {

struct FramePeek {
  std::string type;  // empty when the frame has none
  std::string id;
  // The text of "body_b64" between its quotes; bodyLen 0 when there is none or it is empty.
  std::size_t bodyStart = 0;
  std::size_t bodyLen = 0;
};

// None when the text is not a JSON object whose top-level keys are plain text and whose "type",
// "id" and "body_b64" (each at most once) are strings without escapes, or when it is nested
// deeper than 64 levels: the caller then parses it whole, as usual. A peek says nothing about
// the rest of the text being valid JSON; the parse that follows does.
std::optional<FramePeek> PeekFrame(std::string_view payload);

// Splits payload into the frame's text with "body_b64" emptied and the body's text, which keeps
// payload's own buffer: the body is not copied.
std::pair<std::string, std::string> LiftBody(std::string&& payload, const FramePeek& peek);

}  // namespace vorta::protocol
