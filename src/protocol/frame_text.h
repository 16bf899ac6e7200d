#pragma once
// The text of an outgoing frame, built without a JSON tree. The small fields are written as
// the JSON library would write them; a base64 body (which needs no escaping) is moved in as a
// piece of its own, so a document of megabytes is neither copied nor scanned for escapes again
// on its way to the connection. The pieces, joined, are exactly the frame's JSON text.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/frames.h"

namespace vorta::protocol {

struct FrameText {
  std::string head;
  std::string body;  // a base64 body, as it was in the record; may be empty
  std::string tail;

  std::size_t Size() const { return head.size() + body.size() + tail.size(); }
  std::array<std::string_view, 3> Pieces() const { return {head, body, tail}; }
  std::string Joined() const { return head + body + tail; }
};

// The frame's text; the record's body is moved into the result.
Result<FrameText> Encode(OutgoingFrame frame);

}  // namespace vorta::protocol
