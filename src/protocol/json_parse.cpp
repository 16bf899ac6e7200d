#include "protocol/json_parse.h"

#include <vector>

namespace vorta::protocol::detail {

namespace {

using json = nlohmann::ordered_json;

// Builds the tree from the parser's events like the library's own builder does, except that
// every string (keys and values) is moved out of the parser's buffer instead of copied.
class MovingBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit MovingBuilder(json& root) : root_(root) {}

  bool null() { return put(json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)) != nullptr; }
  bool string(string_t& v) { return put(json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) {
    stack_.push_back(put(json::object()));
    return true;
  }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(put(json::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Places v where the parser is (the root, the next array element, or the value of the last
  // key) and gives its address; the tree above it is not touched until it is complete.
  json* put(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[std::move(key_)];  // a repeated key keeps the last value, as the library does
    slot = std::move(v);
    return &slot;
  }

  json& root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

Result<json> parseJSON(std::string_view text) {
  json root;
  MovingBuilder builder(root);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return vorta::Error::New(std::string("invalid JSON: ") + e.what());
  }
  if (ok) return root;
  std::string msg = builder.error();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (auto p = msg.find("] "); !msg.empty() && msg[0] == '[' && p != std::string::npos) msg.erase(0, p + 2);
  return vorta::Error::New("invalid JSON: " + msg);
}

}  // namespace vorta::protocol::detail
