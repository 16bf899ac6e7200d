/*
 * Parses one JSON value from the front of a text under a nesting limit, and reads typed fields out
 * of an object. ParseFirstJSON feeds parser events to a builder, which assembles the tree and
 * stops the parse when it gets too deep. The JSONFields readers can be chained: each leaves its
 * output untouched when the key is missing, null or of the wrong kind. The first error is kept,
 * but later fields are still read.
 */
#include "base/json_fields.h"

#include <limits>

namespace vorta {

using nlohmann::json;

namespace {

// Builds the parsed value like nlohmann's own builder, but refuses nesting beyond a depth, so
// that a body of a million "[" costs a refusal, not a million nested values.
class BoundedBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit BoundedBuilder(int maxDepth) : max_(maxDepth) {}

  // Each event returns whether parsing may go on. For scalars that is put's pointer converted to
  // bool, which is true because put does not return null.
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object()); }
  // The name waits in key_ until its value arrives. A nested object is placed under it before its
  // own keys overwrite key_, so one string is enough for all levels.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    err_ = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." without the tag.
    if (auto at = err_.find("] "); at != std::string::npos) err_.erase(0, at + 2);
    if (err_.empty()) err_ = "invalid JSON at offset " + std::to_string(position);
    return false;
  }

  json& Value() { return root_; }
  const std::string& Err() const { return err_; }

 private:
  // Places v in the innermost open container, or as the root when none is open, and returns its
  // address in the tree so that open can push it. The addresses on the stack stay valid because a
  // parent gets no new element while its child is open, so an array cannot reallocate under a
  // pointer in use.
  json* put(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[key_];  // a repeated key: the later value wins
    slot = std::move(v);
    return &slot;
  }

  bool open(json v) {
    // Counts the containers already open, before the new one is placed: with a limit of 2, "[[1]]"
    // passes and the third bracket of "[[[" is refused. Returning false ends the parse.
    if (static_cast<int>(stack_.size()) >= max_) {
      err_ = "nested deeper than " + std::to_string(max_) + " levels";
      return false;
    }
    stack_.push_back(put(std::move(v)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  const int max_;
  json root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string err_;
};

const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace

Result<json> ParseFirstJSON(std::string_view text, int maxDepth) {
  BoundedBuilder b(maxDepth);
  bool ok = false;
  try {
    // With strict off, the end of the input is not required after the value: "{} x" yields the
    // empty object.
    ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  if (!ok) return Error::New(b.Err().empty() ? "invalid JSON" : b.Err());
  // Value returns an lvalue reference, so without the move the whole tree would be copied.
  return std::move(b.Value());
}

JSONFields::JSONFields(const json& v) : v_(v) {
  // Null is accepted and reads as an object without fields. For another kind the error is set
  // here, and wrong will not replace it.
  if (!v.is_object() && !v.is_null()) err_ = std::string("json: cannot unmarshal ") + typeName(v) + " into an object";
}

const json* JSONFields::Find(std::string_view key) const {
  if (!v_.is_object()) return nullptr;
  auto it = v_.find(key);
  return it == v_.end() ? nullptr : &*it;
}

const json* JSONFields::field(std::string_view key) const {
  const json* f = Find(key);
  // Null counts as missing here, whereas Find returns it, so a caller of Find can tell the two
  // apart.
  return f == nullptr || f->is_null() ? nullptr : f;
}

void JSONFields::wrong(std::string_view key, const json& v, std::string_view want) {
  if (!err_.empty()) return;
  err_ = std::string("json: cannot unmarshal ") + typeName(v) + " into field \"" + std::string(key) + "\" of type " +
         std::string(want);
}

JSONFields& JSONFields::Str(std::string_view key, std::string& out) {
  if (const json* f = field(key)) {
    if (f->is_string()) {
      out = f->get_ref<const std::string&>();
    } else {
      wrong(key, *f, "string");
    }
  }
  return *this;
}

JSONFields& JSONFields::Bool(std::string_view key, bool& out) {
  if (const json* f = field(key)) {
    if (f->is_boolean()) {
      out = f->get<bool>();
    } else {
      wrong(key, *f, "bool");
    }
  }
  return *this;
}

JSONFields& JSONFields::Int(std::string_view key, long long& out) {
  if (const json* f = field(key)) {
    // is_number_integer is also true for unsigned values, so those above the signed maximum must
    // be excluded: 9223372036854775808 is reported as wrong instead of turning negative. A float
    // such as 1.0 is refused too.
    if (f->is_number_integer() && !(f->is_number_unsigned() &&
                                    f->get<json::number_unsigned_t>() >
                                        static_cast<json::number_unsigned_t>(std::numeric_limits<long long>::max()))) {
      out = f->get<long long>();
    } else {
      wrong(key, *f, "integer");
    }
  }
  return *this;
}

JSONFields& JSONFields::Num(std::string_view key, double& out) {
  if (const json* f = field(key)) {
    if (f->is_number()) {
      out = f->get<double>();
    } else {
      wrong(key, *f, "number");
    }
  }
  return *this;
}

JSONFields& JSONFields::Strings(std::string_view key, std::vector<std::string>& out) {
  const json* f = field(key);
  if (f == nullptr) return *this;
  if (!f->is_array()) {
    wrong(key, *f, "array of strings");
    return *this;
  }
  // Collected aside and moved into out only once the whole array has passed, so a bad element
  // leaves the caller's list as it was.
  std::vector<std::string> items;
  items.reserve(f->size());
  for (const auto& e : *f) {
    if (e.is_string()) {
      items.push_back(e.get<std::string>());
    } else if (e.is_null()) {
      items.emplace_back();
    } else {
      wrong(key, e, "string");
      return *this;
    }
  }
  out = std::move(items);
  return *this;
}

JSONFields& JSONFields::Objects(std::string_view key, std::vector<const json*>& out) {
  const json* f = field(key);
  if (f == nullptr) return *this;
  if (!f->is_array()) {
    wrong(key, *f, "array of objects");
    return *this;
  }
  std::vector<const json*> items;
  items.reserve(f->size());
  for (const auto& e : *f) {
    // Null elements are let through, so the resulting pointers may refer to null values as well as
    // objects; the JSONFields constructor accepts both.
    if (!e.is_object() && !e.is_null()) {
      wrong(key, e, "object");
      return *this;
    }
    // This points into the parsed tree and copies nothing, so the list is usable only while that
    // tree lives and is not modified.
    items.push_back(&e);
  }
  out = std::move(items);
  return *this;
}

}  // namespace vorta
