#include "protocol/frame_peek.h"

namespace vorta::protocol {

namespace {

constexpr int kMaxDepth = 64;

// Walks JSON text; every step gives false when the text is not what it expects.
class Walker {
 public:
  explicit Walker(std::string_view t) : t_(t) {}

  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    space();
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool peek(char c) {
    space();
    return i_ < t_.size() && t_[i_] == c;
  }

  // A string at the cursor: [start, end) of its content, and whether it has escapes.
  bool string(std::size_t& start, std::size_t& end, bool& escaped) {
    if (!take('"')) return false;
    start = i_;
    escaped = false;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '"') {
        end = i_++;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        i_ += 2;
        continue;
      }
      ++i_;
    }
    return false;
  }

  // Any value, skipped; its validity is the parser's business later.
  bool skipValue(int depth) {
    if (depth > kMaxDepth) return false;
    space();
    if (i_ >= t_.size()) return false;
    std::size_t s = 0, e = 0;
    bool esc = false;
    switch (t_[i_]) {
      case '"': return string(s, e, esc);
      case '{':
        ++i_;
        if (take('}')) return true;
        do {
          if (!string(s, e, esc) || !take(':') || !skipValue(depth + 1)) return false;
        } while (take(','));
        return take('}');
      case '[':
        ++i_;
        if (take(']')) return true;
        do {
          if (!skipValue(depth + 1)) return false;
        } while (take(','));
        return take(']');
      default:
        // A number or a literal: up to the next delimiter.
        while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' &&
               t_[i_] != '\t' && t_[i_] != '\n' && t_[i_] != '\r') {
          ++i_;
        }
        return true;
    }
  }

  std::string_view text(std::size_t s, std::size_t e) const { return t_.substr(s, e - s); }
  bool atEnd() {
    space();
    return i_ == t_.size();
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<FramePeek> PeekFrame(std::string_view payload) {
  Walker w(payload);
  if (!w.take('{')) return std::nullopt;
  FramePeek out;
  bool seenType = false, seenID = false, seenBody = false;
  if (!w.peek('}')) {
    do {
      std::size_t ks = 0, ke = 0;
      bool kesc = false;
      if (!w.string(ks, ke, kesc) || kesc || !w.take(':')) return std::nullopt;
      const std::string_view key = w.text(ks, ke);
      bool* seen = key == "type" ? &seenType : key == "id" ? &seenID : key == "body_b64" ? &seenBody : nullptr;
      if (seen == nullptr) {
        if (!w.skipValue(1)) return std::nullopt;
        continue;
      }
      if (*seen) return std::nullopt;  // which one counts is the parser's rule, not ours
      *seen = true;
      std::size_t vs = 0, ve = 0;
      bool vesc = false;
      if (!w.peek('"') || !w.string(vs, ve, vesc) || vesc) return std::nullopt;
      if (key == "type") out.type = w.text(vs, ve);
      else if (key == "id") out.id = w.text(vs, ve);
      else {
        out.bodyStart = vs;
        out.bodyLen = ve - vs;
      }
    } while (w.take(','));
  }
  if (!w.take('}') || !w.atEnd()) return std::nullopt;
  return out;
}

std::pair<std::string, std::string> LiftBody(std::string&& payload, const FramePeek& peek) {
  const std::string_view all = payload;
  std::string rest;
  rest.reserve(all.size() - peek.bodyLen);
  rest.append(all.substr(0, peek.bodyStart));
  rest.append(all.substr(peek.bodyStart + peek.bodyLen));
  // The body takes over the payload's buffer: moved to its front and cut to its length.
  std::string body = std::move(payload);
  body.erase(peek.bodyStart + peek.bodyLen);
  body.erase(0, peek.bodyStart);
  return {std::move(rest), std::move(body)};
}

}  // namespace vorta::protocol
