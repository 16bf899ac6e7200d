#pragma once
// JSON text of the tunnel frames. Writing follows each record's key order and leaves
// "omitempty" keys out when they are empty. Reading is two steps: ParseFrame reads the payload
// (text or binary message alike) and its "type"; Frame::As then decodes the whole payload as the
// record that the type names. Unknown keys are ignored, missing ones decode as empty, a key of
// the wrong JSON kind is an error.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/frames.h"

namespace vorta::protocol {

// The JSON text of a record (one of the records of frames.h).
template <class T>
Result<std::string> Marshal(const T& record);
Result<std::string> Marshal(const OutgoingFrame& frame);

// Decodes a whole payload as one record.
template <class T>
Result<T> Decode(std::string_view payload);

// A received payload whose "type" is known; the payload is parsed only once.
class Frame {
 public:
  const std::string& Type() const { return type_; }
  template <class T>
  Result<T> As() const;
  // As As, but the record's strings are moved out of the frame rather than copied (a body of
  // megabytes is then held once); the frame is not to be read again.
  template <class T>
  Result<T> Take();

  struct Doc;  // the parsed JSON, private to codec.cpp

 private:
  friend Result<Frame> ParseFrame(std::string_view payload);
  std::string type_;
  std::shared_ptr<Doc> doc_;
};

// Fails when the payload is not a JSON object with a string "type".
Result<Frame> ParseFrame(std::string_view payload);

}  // namespace vorta::protocol
