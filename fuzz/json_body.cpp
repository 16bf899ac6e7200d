// Request bodies of the local API and the answers of outside parties are read with
// ParseFirstJSON and JSONFields. A value it accepts nests no deeper than the limit and writes back
// to a text that parses to the same value; the field readers take any value without a fault and
// give a present string field exactly as parsed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "check.h"

namespace {

constexpr int kDepth = 8;

int depthOf(const nlohmann::json& v) {
  int deepest = 0;
  if (v.is_array() || v.is_object()) {
    for (const auto& child : v) deepest = std::max(deepest, depthOf(child));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = vorta::ParseFirstJSON(text, kDepth);
  if (!v) return 0;
  FUZZ_CHECK(depthOf(*v) <= kDepth, "accepted values nest within the limit");
  const std::string written = v->dump();
  auto again = vorta::ParseFirstJSON(written, kDepth);
  FUZZ_CHECK(again.has_value(), "what was accepted writes back to JSON that parses");
  FUZZ_CHECK(again->dump() == written, "and to the same value");

  std::string s = "unset";
  bool b = false;
  long long i = 0;
  std::vector<std::string> list;
  std::vector<const nlohmann::json*> objects;
  vorta::JSONFields f(*v);
  f.Str("ki", s).Bool("ok", b).Int("qty", i).Strings("codes", list).Objects("rows", objects);
  FUZZ_CHECK(f.Ok() == f.Err().empty(), "a problem is always named");
  if (f.Ok() && v->is_object() && v->contains("ki") && (*v)["ki"].is_string()) {
    FUZZ_CHECK(s == (*v)["ki"].get<std::string>(), "a string field is read as parsed");
  }
  return 0;
}
