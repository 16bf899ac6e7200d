#include "protocol/frame_text.h"

#include "base/json_string.h"
#include "protocol/codec.h"

namespace vorta::protocol {

namespace {

// Writes the text into the head until the body has been placed, then into the tail.
class TextWriter {
 public:
  void raw(std::string_view s) { out() += s; }
  void str(std::string_view s) { AppendJSONString(out(), s); }
  void number(long long n) { out() += std::to_string(n); }

  // ,"key":{"name":"value",...} for a non-empty map (every header map is "omitempty").
  void headers(std::string_view key, const HeaderMap& h) {
    if (h.empty()) return;
    raw(key);
    raw("{");
    bool first = true;
    for (const auto& [name, value] : h) {
      if (!first) raw(",");
      first = false;
      str(name);
      raw(":");
      str(value);
    }
    raw("}");
  }

  // The body string: moved in as its own piece when it needs no escaping.
  void body(std::string&& b) {
    if (placed_ || !IsBase64Text(b)) {
      str(b);
      return;
    }
    raw("\"");
    text_.body = std::move(b);
    placed_ = true;
    raw("\"");
  }

  FrameText done() && { return std::move(text_); }

 private:
  std::string& out() { return placed_ ? text_.tail : text_.head; }

  FrameText text_;
  bool placed_ = false;
};

FrameText encodeReply(RPCReply&& r) {
  TextWriter w;
  w.raw("{\"type\":");
  w.str(r.Type);
  w.raw(",\"id\":");
  w.str(r.ID);
  w.raw(",\"status\":");
  w.number(r.Status);
  w.headers(",\"headers\":", r.Headers);
  if (!r.BodyB64.empty()) {
    w.raw(",\"body_b64\":");
    w.body(std::move(r.BodyB64));
  }
  w.raw("}");
  return std::move(w).done();
}

FrameText encodePush(DocPushFrame&& d) {
  TextWriter w;
  w.raw("{\"type\":");
  w.str(d.Type);
  w.raw(",\"doc_type\":");
  w.str(d.DocType);
  w.raw(",\"doc_id\":");
  w.str(d.DocID);
  w.raw(",\"utm_status\":");
  w.number(d.UTMStatus);
  w.headers(",\"utm_headers\":", d.UTMHeaders);
  w.raw(",\"body_b64\":");
  w.body(std::move(d.BodyB64));
  w.raw(",\"fetched_at\":");
  w.str(d.FetchedAt);
  w.raw("}");
  return std::move(w).done();
}

}  // namespace

Result<FrameText> Encode(OutgoingFrame frame) {
  if (auto* r = std::get_if<RPCReply>(&frame)) return encodeReply(std::move(*r));
  if (auto* d = std::get_if<DocPushFrame>(&frame)) return encodePush(std::move(*d));
  // Pings and error frames are small; the general writer serves them.
  auto text = Marshal(frame);
  if (text.has_error()) return text.error();
  FrameText t;
  t.head = std::move(*text);
  return t;
}

}  // namespace vorta::protocol
