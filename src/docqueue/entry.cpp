#include "docqueue/entry.h"

#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/json_string.h"
#include "docqueue/segment.h"

namespace vorta::docqueue {

namespace {

using nlohmann::json;

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest is the text.
std::string jsonErrorText(const std::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

// A string field: absent or null leaves it empty, any other type makes the entry invalid.
bool readString(const json& obj, const char* key, std::string& out, std::string& why) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    why = std::string("field ") + key + " is not a string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string CacheEntry::Key() const { return docqueue::Key(docType, docID); }

std::string SHA256OfBody(std::string_view body) { return Sha256Hex(body); }

Result<std::string> MarshalEntry(const CacheEntry& entry) {
  // Written by hand rather than through a JSON tree: a body is hundreds of kilobytes of base64
  // that needs no escaping, and copying it in runs keeps a write close to the cost of the disk.
  std::string out;
  size_t size = 120 + entry.docType.size() + entry.docID.size() + entry.bodyB64.size() +
                entry.bodySHA256.size() + entry.fetchedAt.size();
  for (const auto& [name, value] : entry.utmHeaders) size += name.size() + value.size() + 6;
  out.reserve(size);
  out += "{\"doc_type\":";
  AppendJSONString(out, entry.docType);
  out += ",\"doc_id\":";
  AppendJSONString(out, entry.docID);
  out += ",\"utm_status\":";
  out += std::to_string(entry.utmStatus);
  if (!entry.utmHeaders.empty()) {
    out += ",\"utm_headers\":{";
    bool first = true;
    for (const auto& [name, value] : entry.utmHeaders) {  // a std::map: sorted by name
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, name);
      out += ':';
      AppendJSONString(out, value);
    }
    out += '}';
  }
  out += ",\"body_b64\":";
  AppendJSONString(out, entry.bodyB64);
  out += ",\"body_sha256\":";
  AppendJSONString(out, entry.bodySHA256);
  out += ",\"fetched_at\":";
  AppendJSONString(out, entry.fetchedAt);
  out += '}';
  return out;
}

namespace {

// The usual file is the compact form MarshalEntry writes: a flat object of plain ASCII strings
// (hundreds of kilobytes of base64 among them), one integer and at most one object of strings.
// This reader handles exactly that subset of JSON and gives up (nullopt) on anything else,
// which then goes to the general parser; so it decides nothing the general parser would
// decide differently, it only makes the common case cheap.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : t_(text) {}

  std::optional<CacheEntry> read() {
    CacheEntry e;
    bool headersSeen = false;
    if (!take('{')) return std::nullopt;
    if (peek() == '}') return std::nullopt;  // no fields: let the general parser say so
    for (;;) {
      std::string_view key;
      if (!string(key) || !take(':')) return std::nullopt;
      const char c = peek();
      if (c == '"') {
        std::string_view value;
        if (!string(value)) return std::nullopt;
        if (key == "doc_type") {
          e.docType = value;
        } else if (key == "doc_id") {
          e.docID = value;
        } else if (key == "body_b64") {
          e.bodyB64 = value;
        } else if (key == "body_sha256") {
          e.bodySHA256 = value;
        } else if (key == "fetched_at") {
          e.fetchedAt = value;
        } else if (key == "utm_status" || key == "utm_headers") {
          return std::nullopt;  // wrong type: the general parser words the error
        }
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        int value = 0;
        if (!integer(value)) return std::nullopt;
        if (key == "utm_status") {
          e.utmStatus = value;
        } else if (key != "doc_type" && key != "doc_id" && key != "body_b64" && key != "body_sha256" &&
                   key != "fetched_at" && key != "utm_headers") {
          // an unknown key: ignored
        } else {
          return std::nullopt;
        }
      } else if (c == '{' && key == "utm_headers") {
        if (headersSeen) return std::nullopt;  // a repeated object: rare, left to the parser
        headersSeen = true;
        if (!headers(e.utmHeaders)) return std::nullopt;
      } else {
        return std::nullopt;  // null, true, false, arrays, other objects
      }
      if (take(',')) continue;
      if (take('}')) break;
      return std::nullopt;
    }
    if (pos_ != t_.size()) return std::nullopt;
    return e;
  }

 private:
  char peek() const { return pos_ < t_.size() ? t_[pos_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // A string of printable ASCII without escapes.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const size_t start = pos_;
    while (pos_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        out = t_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++pos_;
    }
    return false;
  }

  // -?(0|[1-9][0-9]*) that fits an int.
  bool integer(int& out) {
    const bool negative = take('-');
    const size_t start = pos_;
    int64_t v = 0;
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') {
      v = v * 10 + (t_[pos_] - '0');
      if (v > int64_t{std::numeric_limits<int>::max()} + 1) return false;
      ++pos_;
    }
    const size_t digits = pos_ - start;
    if (digits == 0 || (digits > 1 && t_[start] == '0')) return false;
    const char next = peek();
    if (next == '.' || next == 'e' || next == 'E') return false;
    if (negative) v = -v;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(v);
    return true;
  }

  bool headers(Headers& out) {
    if (!take('{')) return false;
    if (take('}')) return true;
    for (;;) {
      std::string_view name;
      std::string_view value;
      if (!string(name) || !take(':') || !string(value)) return false;
      out[std::string(name)] = std::string(value);
      if (take(',')) continue;
      return take('}');
    }
  }

  std::string_view t_;
  size_t pos_ = 0;
};

}  // namespace

Result<CacheEntry> UnmarshalEntry(std::string_view text) {
  if (text.empty()) return Error::New("empty file");
  if (auto fast = FastReader(text).read()) {
    if (fast->docType.empty() || fast->docID.empty()) return Error::New("missing doc_type or doc_id");
    return std::move(*fast);
  }
  return detail::unmarshalEntryGeneral(text);
}

namespace detail {

Result<CacheEntry> unmarshalEntryGeneral(std::string_view text) {
  if (text.empty()) return Error::New("empty file");
  json obj;
  try {
    obj = json::parse(text);
  } catch (const std::exception& e) {
    return Error::New(jsonErrorText(e));
  }
  if (!obj.is_object()) return Error::New("not a JSON object");
  CacheEntry entry;
  std::string why;
  if (!readString(obj, "doc_type", entry.docType, why) || !readString(obj, "doc_id", entry.docID, why) ||
      !readString(obj, "body_b64", entry.bodyB64, why) ||
      !readString(obj, "body_sha256", entry.bodySHA256, why) ||
      !readString(obj, "fetched_at", entry.fetchedAt, why)) {
    return Error::New(why);
  }
  if (auto it = obj.find("utm_status"); it != obj.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Error::New("field utm_status is not an integer");
    if (it->is_number_unsigned()) {
      auto v = it->get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        return Error::New("field utm_status is out of range");
      }
      entry.utmStatus = static_cast<int>(v);
    } else {
      auto v = it->get<int64_t>();
      if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        return Error::New("field utm_status is out of range");
      }
      entry.utmStatus = static_cast<int>(v);
    }
  }
  if (auto it = obj.find("utm_headers"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) return Error::New("field utm_headers is not an object");
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return Error::New("field utm_headers has a value that is not a string");
      entry.utmHeaders[name] = value.get<std::string>();
    }
  }
  if (entry.docType.empty() || entry.docID.empty()) return Error::New("missing doc_type or doc_id");
  return entry;
}

}  // namespace detail

}  // namespace vorta::docqueue
