#pragma once
// Internal to the module: reading the cloud's JSON answers the way the wire records are
// specified (unknown keys ignored, null and missing keys leave the field as it is, a value of
// the wrong type is an error) and writing compact JSON.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vorta::chzcloud::detail {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The largest answer read from the cloud's agent endpoints.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// Throws json::out_of_range when v is a number that an integer field of type T cannot hold
// (converting it would be undefined, or would wrap round).
template <class T, class J>
void requireFits(const J& v, const char* key) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    bool fits = true;
    if (v.is_number_float()) {
      const double d = v.template get<double>();
      // Both bounds are powers of two, so exact as doubles; the upper one is excluded.
      fits = std::isfinite(d) && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
             d < std::ldexp(1.0, std::numeric_limits<T>::digits);
    } else if (v.is_number_unsigned()) {
      fits = v.template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    } else if (v.is_number_integer()) {
      const auto n = v.template get<std::int64_t>();
      fits = std::in_range<T>(n);
    }
    if (!fits) {
      throw J::out_of_range::create(406, "number " + v.dump() + " is out of range for \"" + key + "\"", &v);
    }
  }
}

// Reads one key into out when present and not null; throws json::type_error on a wrong type and
// json::out_of_range on a number the field cannot hold.
template <class J, class T>
void field(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  requireFits<T>(*it, key);
  it->get_to(out);
}

// The same for a value that may be null or absent: left empty then.
template <class J, class T>
void field(const J& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  requireFits<T>(*it, key);
  out = it->template get<T>();
}

// Throws json::type_error unless j is an object (or null, which reads as an empty one).
template <class J>
void requireObject(const J& j, const char* what) {
  if (!j.is_object() && !j.is_null()) {
    throw json::type_error::create(302, std::string("cannot unmarshal ") + j.type_name() + " into " + what, &j);
  }
}

// Parses body as a JSON object and hands it to read, which fills the record with field();
// errors of either step come back as one Error.
template <class T, class Fn>
Result<T> decodeObject(std::string_view body, Fn&& read) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  if (!j.is_object()) return Error::New(std::string("cannot unmarshal ") + j.type_name() + " into an object");
  T out{};
  try {
    read(j, out);
  } catch (const json::exception& e) {
    return Error::New(e.what());
  }
  return out;
}

// Compact JSON; bytes that are not UTF-8 are written as U+FFFD.
inline std::string dump(const ojson& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// True when body is one complete JSON value (white space around it allowed).
inline bool isJSON(std::string_view body) { return json::accept(body); }

// True when body is one JSON object.
inline bool isJSONObject(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos || body[body.find_first_not_of(" \t\r\n")] != '{') {
    return false;
  }
  return json::accept(body);
}

}  // namespace vorta::chzcloud::detail
