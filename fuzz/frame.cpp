// Tunnel frames as they arrive from the cloud: ParseFrame, then Frame::As for the record that
// the "type" names. Whatever decodes must marshal to a payload that parses and decodes again to
// a record that marshals to the same text (the codec loses nothing it keeps); Frame::Take gives
// the same record as Frame::As; and the frame text the tunnel writes without a JSON tree
// (Encode) is the JSON writer's text. The records that only travel inside frames (health,
// opt-out entries, document references) go through Decode.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "check.h"
#include "protocol/codec.h"
#include "protocol/frame_peek.h"
#include "protocol/frame_text.h"

namespace p = vorta::protocol;

namespace {

// A decoded record marshals, and its text decodes again to the same text.
template <class T>
void roundTrip(const T& record) {
  auto text = p::Marshal(record);
  FUZZ_CHECK(text.has_value(), "a decoded record marshals");
  auto again = p::Decode<T>(*text);
  FUZZ_CHECK(again.has_value(), "a marshalled record decodes");
  auto text2 = p::Marshal(*again);
  FUZZ_CHECK(text2.has_value() && *text2 == *text, "marshal, decode, marshal is stable");
}

// The path the tunnel takes: the frame's own type, decoded once through ParseFrame.
template <class T>
void asFrame(const p::Frame& frame) {
  auto record = frame.template As<T>();
  if (!record) {
    FUZZ_CHECK(!record.error().Message().empty(), "a refusal says why");
    return;
  }
  FUZZ_CHECK(record->Type == frame.Type(), "the record keeps the frame's type");
  auto text = p::Marshal(*record);
  FUZZ_CHECK(text.has_value(), "a decoded frame marshals");
  auto reparsed = p::ParseFrame(*text);
  FUZZ_CHECK(reparsed.has_value(), "a marshalled frame parses");
  FUZZ_CHECK(reparsed->Type() == frame.Type(), "the type survives");
  auto again = reparsed->template As<T>();
  FUZZ_CHECK(again.has_value(), "a marshalled frame decodes as its type");
  auto text2 = p::Marshal(*again);
  FUZZ_CHECK(text2.has_value() && *text2 == *text, "marshal, parse, marshal is stable");
  auto taken = reparsed->template Take<T>();
  FUZZ_CHECK(taken.has_value(), "what As decodes, Take decodes");
  auto takenText = p::Marshal(*taken);
  FUZZ_CHECK(takenText.has_value() && *takenText == *text, "Take gives what As gives");
  if constexpr (std::is_constructible_v<p::OutgoingFrame, T>) {
    auto encoded = p::Encode(p::OutgoingFrame(*again));
    FUZZ_CHECK(encoded.has_value() && encoded->Joined() == *text, "the written frame text is the JSON writer's");
  }
}

template <class T>
void asRecord(std::string_view payload) {
  auto record = p::Decode<T>(payload);
  if (record) roundTrip(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);

  auto frame = p::ParseFrame(payload);
  if (frame) {
    const std::string& type = frame->Type();
    if (type == p::TypePing) asFrame<p::Ping>(*frame);
    else if (type == p::TypeRPC) asFrame<p::RPCRequest>(*frame);
    else if (type == p::TypeRPCReply) asFrame<p::RPCReply>(*frame);
    else if (type == p::TypeError) asFrame<p::Error>(*frame);
    else if (type == p::TypeDocPush) asFrame<p::DocPushFrame>(*frame);
    else if (type == p::TypeDocAck) asFrame<p::DocAckFrame>(*frame);
    else asFrame<p::FrameType>(*frame);
  } else {
    FUZZ_CHECK(!frame.error().Message().empty(), "a refusal says why");
  }

  // The tunnel's short way for requests: a peek, the body lifted out, the rest parsed. Where the
  // whole frame decodes as a request, the short way gives the same request.
  if (auto peek = p::PeekFrame(payload); peek && frame && frame->Type() == p::TypeRPC) {
    auto whole = frame->As<p::RPCRequest>();
    auto [rest, body] = p::LiftBody(std::string(payload), *peek);
    auto restFrame = p::ParseFrame(rest);
    if (whole) {
      FUZZ_CHECK(peek->type == p::TypeRPC && peek->id == whole->ID, "the peek reads what the parser reads");
      FUZZ_CHECK(body == whole->BodyB64, "the lifted body is the parsed body");
      FUZZ_CHECK(restFrame.has_value(), "the rest of a valid frame parses");
      auto short_ = restFrame->As<p::RPCRequest>();
      FUZZ_CHECK(short_.has_value(), "the rest of a valid request decodes");
      short_->BodyB64 = body;
      FUZZ_CHECK(p::Marshal(*short_).value() == p::Marshal(*whole).value(), "the short way gives the same request");
    }
  }

  asRecord<p::HealthSnapshot>(payload);
  asRecord<p::OptOutEntry>(payload);
  asRecord<p::DocRef>(payload);
  return 0;
}
