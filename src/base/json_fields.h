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
  JSONFields& Strings(std::string_view key, std::vector<std::string>& out);
  // An array whose elements are objects (or null); gives pointers into the parsed value.
  JSONFields& Objects(std::string_view key, std::vector<const nlohmann::json*>& out);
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

}  // namespace vorta
