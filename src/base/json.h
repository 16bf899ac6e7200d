#pragma once
// JSON text in and out of the agent's records. Reading follows one rule everywhere: unknown keys
// are ignored, a missing or null key leaves its field empty, and a key of the wrong JSON kind
// fails the whole record with "cannot decode <kind> into field <Record>.<key> of type <type>".
//
// A record type T is read by a function `void readFields(JsonReader&, T&)` declared in T's own
// namespace (found by argument-dependent lookup, so not inside an unnamed namespace) and named in
// messages through a specialisation of JsonRecordName<T> (VORTA_JSON_RECORD_NAME).
//
// Include this header only in the .cpp files that encode or decode; it pulls in nlohmann/json.

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace vorta {

// A parsed value. Its objects are sorted maps, so an object of many thousands of keys reads in
// n log n (the order of the keys in the text matters to no reader). Text is written with
// JsonWriter, in the order of the calls.
using Json = nlohmann::json;

// The name of a record in decoding messages; see VORTA_JSON_RECORD_NAME.
template <class T>
struct JsonRecordName;

// "null", "object", "array", "string", "bool" or "number".
const char* JsonKindName(const Json& v);

// Parses one whole JSON text; fails with "invalid JSON: <reason>".
Result<Json> ParseJson(std::string_view text);

// Writes JSON text straight into a string, in the order of the calls: several times faster than
// building a Json value, for documents of thousands of records (store files, large answers).
// The caller keeps the nesting right; commas are the writer's business.
class JsonWriter {
 public:
  explicit JsonWriter(bool htmlSafe = false) : htmlSafe_(htmlSafe) {}
  // Writes into buffer (emptied first), whose capacity a caller that writes the same large
  // document again and again hands back each time, so that the text is not grown afresh.
  explicit JsonWriter(std::string buffer, bool htmlSafe = false) : htmlSafe_(htmlSafe), out_(std::move(buffer)) {
    out_.clear();
  }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  // The shortest text that reads back as the same double.
  JsonWriter& Number(double v);
  // A value that is JSON text already.
  JsonWriter& Raw(std::string_view json);
  JsonWriter& Strings(const std::vector<std::string>& list);

  // Members of an object: key and value in one call.
  JsonWriter& Field(std::string_view key, std::string_view v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, const char* v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, const std::string& v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, int64_t v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, int v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, bool v) { return Key(key).Bool(v); }

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();

  bool htmlSafe_;
  std::string out_;
  bool comma_ = false;  // the next key or value follows another one
};

// Reads the known keys of one JSON object into a record; the first mismatch is kept.
class JsonReader {
 public:
  JsonReader(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  // The value of key, or none when it is missing or null (or the reader has failed).
  const Json* find(const char* key);

  void mismatch(const char* key, const Json& v, const char* want);
  void fail(Error e);

  void str(const char* key, std::string& out);
  void boolean(const char* key, bool& out);
  // Any JSON number, integer or not.
  void number(const char* key, double& out);
  // A JSON integer that fits N; a fraction or an integer out of range is a mismatch.
  template <class N>
  void integer(const char* key, N& out);
  void strings(const char* key, std::vector<std::string>& out);
  // An RFC 3339 time; missing or null gives the zero time, text that is not a time fails.
  void time(const char* key, SysTime& out);
  // An object decoded as record T; a missing key gives the empty record.
  template <class T>
  void object(const char* key, T& out);
  template <class T>
  void list(const char* key, std::vector<T>& out);
  // An object whose values are records T, keyed by its keys.
  template <class T>
  void map(const char* key, std::map<std::string, T>& out);

  bool failed() const { return failed_; }
  const Error& err() const { return err_; }

 private:
  bool integerValue(const Json& v, int64_t lo, uint64_t hi, int64_t* out) const;

  const Json& obj_;
  std::string where_;
  bool failed_ = false;
  Error err_;
};

// Decodes v as record T: null gives the empty record, anything but an object fails with
// "cannot decode <kind> into <Record>".
template <class T>
Result<T> DecodeJsonRecord(const Json& v) {
  T out{};
  const char* name = JsonRecordName<T>::value;
  if (v.is_null()) {
    JsonReader r(v, name);
    readFields(r, out);  // clears every field
    return out;
  }
  if (!v.is_object()) return Error::New("cannot decode " + std::string(JsonKindName(v)) + " into " + name);
  JsonReader r(v, name);
  readFields(r, out);
  if (r.failed()) return r.err();
  return out;
}

// Decodes v as a list of records T (null gives the empty list); the error names the record or
// "cannot decode <kind> into list".
template <class T>
Result<std::vector<T>> DecodeJsonList(const Json& v) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Error::New("cannot decode " + std::string(JsonKindName(v)) + " into list");
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = DecodeJsonRecord<T>(item);
    if (r.has_error()) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

template <class N>
void JsonReader::integer(const char* key, N& out) {
  out = 0;
  const Json* v = find(key);
  if (!v) return;
  int64_t x = 0;
  if (integerValue(*v, static_cast<int64_t>(std::numeric_limits<N>::min()),
                   static_cast<uint64_t>(std::numeric_limits<N>::max()), &x)) {
    out = static_cast<N>(x);
    return;
  }
  mismatch(key, *v, "int");
}

template <class T>
void JsonReader::object(const char* key, T& out) {
  out = T{};
  const Json* v = find(key);
  if (!v) {
    const Json none;
    JsonReader empty(none, JsonRecordName<T>::value);
    readFields(empty, out);
    return;
  }
  if (!v->is_object()) return mismatch(key, *v, "object");
  auto r = DecodeJsonRecord<T>(*v);
  if (r.has_error()) return fail(r.error());
  out = std::move(*r);
}

template <class T>
void JsonReader::list(const char* key, std::vector<T>& out) {
  out.clear();
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_array()) return mismatch(key, *v, "list");
  auto r = DecodeJsonList<T>(*v);
  if (r.has_error()) return fail(r.error());
  out = std::move(*r);
}

template <class T>
void JsonReader::map(const char* key, std::map<std::string, T>& out) {
  out.clear();
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_object()) return mismatch(key, *v, "map");
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto r = DecodeJsonRecord<T>(*it);
    if (r.has_error()) {
      out.clear();
      return fail(r.error());
    }
    out.insert_or_assign(it.key(), std::move(*r));  // a repeated key: the later value wins
  }
}

}  // namespace vorta

// Names record T as "T" in decoding messages; use at namespace scope outside any namespace.
#define VORTA_JSON_RECORD_NAME(T, text)                  \
  template <>                                            \
  struct vorta::JsonRecordName<T> {                      \
    static constexpr const char* value = text;           \
  };
