#pragma once
// Reading JSON from outside parties into plain records, with the usual rules: unknown keys are
// ignored, a missing key or null leaves its field as it is, a value of the wrong type is an
// error. Include this only where JSON is read (it brings nlohmann/json with it).

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vorta {

// How deep arrays and objects may nest in JSON that the agent parses from outside input; the
// records it reads need three or four levels.
inline constexpr int kJSONMaxDepth = 64;

// Parses the first JSON value of text; what follows it is not looked at. Text that is not UTF-8,
// not JSON, or nested deeper than maxDepth fails.
Result<nlohmann::json> ParseFirstJSON(std::string_view text, int maxDepth = kJSONMaxDepth);

class JSONFields {
 public:
  // A value that is neither an object nor null is wrong as a whole.
  explicit JSONFields(const nlohmann::json& v);

  JSONFields& Str(std::string_view key, std::string& out);
  JSONFields& Bool(std::string_view key, bool& out);
  JSONFields& Int(std::string_view key, long long& out);
  // Any JSON number, integer or not.
  JSONFields& Num(std::string_view key, double& out);
  JSONFields& Strings(std::string_view key, std::vector<std::string>& out);
  // An array whose elements are objects (or null); gives pointers into the parsed value.
  JSONFields& Objects(std::string_view key, std::vector<const nlohmann::json*>& out);
  // An array of objects (or null) read into records: T names its fields with bind(JSONFields&),
  // like a request record. The first problem of any element is the problem of the whole.
  template <class T>
  JSONFields& Records(std::string_view key, std::vector<T>& out);
  // The value of the key whatever its type, or nullptr when missing.
  const nlohmann::json* Find(std::string_view key) const;

  bool Ok() const { return err_.empty(); }
  // The first problem: "json: cannot unmarshal number into field "ki" of type string".
  const std::string& Err() const { return err_; }

 private:
  const nlohmann::json* field(std::string_view key) const;
  void wrong(std::string_view key, const nlohmann::json& v, std::string_view want);

  const nlohmann::json& v_;
  std::string err_;
};

template <class T>
JSONFields& JSONFields::Records(std::string_view key, std::vector<T>& out) {
  std::vector<const nlohmann::json*> items;
  if (!Objects(key, items).Ok()) return *this;
  std::vector<T> records(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    JSONFields f(*items[i]);
    records[i].bind(f);
    if (!f.Ok()) {
      err_ = f.Err();
      return *this;
    }
  }
  out = std::move(records);
  return *this;
}

}  // namespace vorta
