/*
 * Parses JSON text, writes JSON directly into a string, and copies object members into typed
 * variables. The writer keeps one flag saying whether a comma is due before the next key or value.
 * The reader's typed methods reset their output first and then look the key up through find. The
 * first failure sticks and makes later lookups return nothing, so a caller can read all its fields
 * and check for failure once at the end.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/json_string.h"

namespace vorta {

namespace {

Error parseError(const std::exception& e) {
  std::string msg = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (auto p = msg.find("] "); !msg.empty() && msg[0] == '[' && p != std::string::npos) msg.erase(0, p + 2);
  return Error::New("invalid JSON: " + msg);
}

}  // namespace

const char* JsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return parseError(e);
  }
}

// Emits the comma owed by the previous item and marks one as due for the next. For [1,2] the
// opening bracket clears the flag, so 1 gets no comma and 2 does.
void JsonWriter::beforeValue() {
  if (comma_) out_ += ',';
  comma_ = true;
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // The closed object is itself a finished value, so a sibling after it needs a comma even when
  // the object was empty.
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJSONString(out_, key, htmlSafe_);
  out_ += ':';
  // The comma went before the key; clearing the flag keeps the key's own value from getting
  // another after the colon.
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  beforeValue();
  AppendJSONString(out_, v, htmlSafe_);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  // The longest int64_t takes 20 characters with its sign. to_chars writes no terminator, so the
  // text is appended up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Number(double v) {
  if (!std::isfinite(v)) return Raw("null");  // JSON has no infinities; the JSON library writes null too
  beforeValue();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::Strings(const std::vector<std::string>& list) {
  BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}

const Json* JsonReader::find(const char* key) {
  // A null in place of an object reads as having no keys, which is how DecodeJsonRecord gets an
  // empty record with its fields cleared.
  if (failed_ || !obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;  // null leaves the field empty
  return &*it;
}

void JsonReader::mismatch(const char* key, const Json& v, const char* want) {
  if (failed_) return;
  failed_ = true;
  err_ = Error::New("cannot decode " + std::string(JsonKindName(v)) + " into field " + where_ + "." + key +
                    " of type " + want);
}

void JsonReader::fail(Error e) {
  if (failed_) return;
  failed_ = true;
  err_ = std::move(e);
}

void JsonReader::str(const char* key, std::string& out) {
  out.clear();
  if (const Json* v = find(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else mismatch(key, *v, "string");
  }
}

void JsonReader::boolean(const char* key, bool& out) {
  out = false;
  if (const Json* v = find(key)) {
    if (v->is_boolean()) out = v->get<bool>();
    else mismatch(key, *v, "bool");
  }
}

void JsonReader::number(const char* key, double& out) {
  out = 0;
  if (const Json* v = find(key)) {
    if (v->is_number()) out = v->get<double>();
    else mismatch(key, *v, "number");
  }
}

void JsonReader::strings(const char* key, std::vector<std::string>& out) {
  out.clear();
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_array()) return mismatch(key, *v, "list of strings");
  out.reserve(v->size());
  for (const auto& item : *v) {
    // A null element becomes an empty string, so later elements keep their positions. Another
    // wrong kind empties the list, leaving no partial result.
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      out.clear();
      return mismatch(key, item, "list of strings");
    }
  }
}

void JsonReader::time(const char* key, SysTime& out) {
  out = SysTime{};
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_string()) return mismatch(key, *v, "time");
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (t.has_error()) return fail(t.error());
  out = *t;
}

// The parser stores non-negative integers as unsigned, so those are checked against hi alone, and
// negative ones reach the second branch. For an int8_t field, 200 exceeds hi (127) and -129 is
// below lo (-128), so both are refused. 1.0 is stored as a float and matches neither branch.
bool JsonReader::integerValue(const Json& v, int64_t lo, uint64_t hi, int64_t* out) const {
  if (v.is_number_unsigned()) {
    auto x = v.get<uint64_t>();
    if (x > hi) return false;
    *out = static_cast<int64_t>(x);
    return true;
  }
  if (v.is_number_integer()) {
    auto x = v.get<int64_t>();
    // The sign is tested before the cast because a negative x turned into uint64_t would become
    // huge and exceed hi.
    if (x < lo || (x > 0 && static_cast<uint64_t>(x) > hi)) return false;
    *out = x;
    return true;
  }
  return false;
}

}  // namespace vorta
