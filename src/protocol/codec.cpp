/*
 * Converts the protocol's records to and from JSON text. Marshal builds an ordered JSON object
 * with the record's toJSON overload and serializes it with dump. For reading, parse yields a tree
 * and readFields pulls the known keys out of it through a Reader, which holds the first error
 * until fromJSON or Take returns it. ParseFrame parses once and keeps the tree in the Frame, so a
 * caller can decode it with As, which copies, or Take, which may move strings out. A new record
 * needs a toJSON, a readFields, a name and an instantiation.
 */
#include "protocol/codec.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "protocol/json_parse.h"

namespace vorta::protocol {

using json = nlohmann::ordered_json;

// The JSON value's destructor can only throw when memory runs out (it flattens nested values
// into a vector), and that ends the process anyway.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Frame::Doc {
  // An object once ParseFrame has stored it. As only reads it; Take may move strings out of it.
  json value;
};

namespace {

// ---- writing ----

void putString(json& j, const char* key, const std::string& v, bool always) {
  // Dropping an empty string loses nothing on reading, because Reader::str also gives an empty
  // string for an absent key.
  if (always || !v.empty()) j[key] = v;
}

template <class N>
void putNumber(json& j, const char* key, N v, bool always) {
  if (always || v != 0) j[key] = v;
}

void putBool(json& j, const char* key, bool v, bool always) {
  if (always || v) j[key] = v;
}

void putHeaders(json& j, const char* key, const HeaderMap& h) {
  if (h.empty()) return;  // every header map is "omitempty"
  json obj = json::object();
  for (const auto& [name, value] : h) obj[name] = value;
  j[key] = std::move(obj);
}

constexpr bool Always = true;
constexpr bool OmitEmpty = false;

// ordered_json keeps insertion order, so the order of the put calls in a toJSON is the order of
// the keys in the text.
json toJSON(const FrameType& r) {
  json j = json::object();
  putString(j, "type", r.Type, Always);
  return j;
}

json toJSON(const OptOutEntry& r) {
  json j = json::object();
  putString(j, "doc_id", r.DocID, Always);
  putString(j, "doc_type", r.DocType, Always);
  putString(j, "url", r.URL, Always);
  return j;
}

json toJSON(const HealthSnapshot& r) {
  json j = json::object();
  putString(j, "agent_version", r.AgentVersion, Always);
  putString(j, "utm_version", r.UTMVersion, OmitEmpty);
  // Written even when false, while chestnyznak_enabled below is left out when false;
  // Reader::boolean gives false for an absent key, so both read back alike.
  putBool(j, "utm_reachable", r.UTMReachable, Always);
  putString(j, "gost_cert_valid_until", r.GostCertValidUntil, OmitEmpty);
  putString(j, "rsa_cert_valid_until", r.RsaCertValidUntil, OmitEmpty);
  putNumber(j, "opt_out_queue_depth", r.OptOutQueueDepth, Always);
  if (!r.OptOut.empty()) {
    json list = json::array();
    for (const auto& e : r.OptOut) list.push_back(toJSON(e));
    j["opt_out"] = std::move(list);
  }
  putString(j, "last_successful_egais_query_at", r.LastSuccessfulEgaisQueryAt, OmitEmpty);
  putString(j, "last_error", r.LastError, OmitEmpty);
  putBool(j, "chestnyznak_enabled", r.ChestnyznakEnabled, OmitEmpty);
  putString(j, "chestnyznak_bearer_valid_until", r.ChestnyznakBearerValidUntil, OmitEmpty);
  putNumber(j, "doc_cache_undelivered", r.DocCacheUndelivered, OmitEmpty);
  putNumber(j, "doc_cache_bytes", r.DocCacheBytes, OmitEmpty);
  return j;
}

json toJSON(const Ping& r) {
  json j = json::object();
  putString(j, "type", r.Type, Always);
  j["health"] = toJSON(r.Health);
  return j;
}

json toJSON(const RPCRequest& r) {
  json j = json::object();
  putString(j, "type", r.Type, Always);
  putString(j, "id", r.ID, Always);
  putString(j, "service", r.Service, OmitEmpty);
  putString(j, "method", r.Method, Always);
  putString(j, "path", r.Path, Always);
  putHeaders(j, "headers", r.Headers);
  putString(j, "body_b64", r.BodyB64, OmitEmpty);
  return j;
}

json toJSON(const RPCReply& r) {
  json j = json::object();
  putString(j, "type", r.Type, Always);
  putString(j, "id", r.ID, Always);
  putNumber(j, "status", r.Status, Always);
  putHeaders(j, "headers", r.Headers);
  putString(j, "body_b64", r.BodyB64, OmitEmpty);
  return j;
}

// Error here is the wire record; the error that a Result carries has to be written vorta::Error in
// this namespace.
json toJSON(const Error& r) {
  json j = json::object();
  putString(j, "type", r.Type, Always);
  putString(j, "id", r.ID, OmitEmpty);
  putString(j, "code", r.Code, Always);
  putString(j, "message", r.Message, Always);
  return j;
}

// An empty body still appears as "body_b64":"", whereas RPCRequest and RPCReply leave the key out.
json toJSON(const DocPushFrame& r) {
  json j = json::object();
  putString(j, "type", r.Type, Always);
  putString(j, "doc_type", r.DocType, Always);
  putString(j, "doc_id", r.DocID, Always);
  putNumber(j, "utm_status", r.UTMStatus, Always);
  putHeaders(j, "utm_headers", r.UTMHeaders);
  putString(j, "body_b64", r.BodyB64, Always);
  putString(j, "fetched_at", r.FetchedAt, Always);
  return j;
}

json toJSON(const DocRef& r) {
  json j = json::object();
  putString(j, "doc_type", r.DocType, Always);
  putString(j, "doc_id", r.DocID, Always);
  putBool(j, "delete_from_utm", r.DeleteFromUTM, OmitEmpty);
  return j;
}

json toJSON(const DocAckFrame& r) {
  json j = json::object();
  putString(j, "type", r.Type, Always);
  // Starts as an array, so a frame without documents carries "docs":[]; HealthSnapshot leaves its
  // empty list out instead.
  json list = json::array();
  for (const auto& d : r.Docs) list.push_back(toJSON(d));
  j["docs"] = std::move(list);
  return j;
}

Result<std::string> dump(const json& j) {
  try {
    // Invalid UTF-8 in a string is replaced rather than failing the whole frame.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return vorta::Error::New(e.what());
  }
}

// ---- reading ----

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "value";
  }
}

// Reads the known keys of one JSON object into a record; the first mismatch is kept.
class Reader {
 public:
  Reader(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}
  // A reader that moves the strings out of obj (which the caller owns and gives up).
  Reader(json& obj, std::string where, bool take) : obj_(obj), where_(std::move(where)), take_(take ? &obj : nullptr) {}

  // After a failure every lookup returns null, so readFields can run on to its end without testing
  // for errors after each field. The same happens when obj_ is not an object, which is how a null
  // value yields an empty record.
  const json* find(const char* key) {
    if (failed_ || !obj_.is_object()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;  // null leaves the field empty
    return &*it;
  }

  // With where_ "RPCReply", a string under "status" gives "cannot decode string into field
  // RPCReply.status of type int".
  void mismatch(const char* key, const json& v, const char* want) {
    if (failed_) return;
    failed_ = true;
    err_ = vorta::Error::New("cannot decode " + std::string(kindName(v)) + " into field " +
                             where_ + "." + key + " of type " + want);
  }

  // Takes over a nested record's error unchanged, so the message names the inner record and not
  // the path that led to it.
  void fail(vorta::Error e) {
    if (failed_) return;
    failed_ = true;
    err_ = std::move(e);
  }

  void str(const char* key, std::string& out) {
    // Cleared before the lookup, so a default set by the record type does not survive a missing
    // key.
    out.clear();
    if (const json* v = find(key)) {
      if (!v->is_string()) return mismatch(key, *v, "string");
      // Only a top-level string is moved: nested records are read through their own readers.
      if (take_ != nullptr) out = std::move((*take_)[key].get_ref<std::string&>());
      else out = v->get<std::string>();
    }
  }

  // is_number_integer is also true for unsigned values, hence the second test that sends them to
  // the other branch. For a 32-bit signed N, 3000000000 exceeds 2147483647 and is a mismatch; so
  // is 200.0, which JSON stores as a float although its value is whole.
  template <class N>
  void integer(const char* key, N& out) {
    out = 0;
    const json* v = find(key);
    if (!v) return;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      auto x = v->get<std::int64_t>();
      if (x >= std::numeric_limits<N>::min() && x <= std::numeric_limits<N>::max()) {
        out = static_cast<N>(x);
        return;
      }
    } else if (v->is_number_unsigned()) {
      auto x = v->get<std::uint64_t>();
      if (x <= static_cast<std::uint64_t>(std::numeric_limits<N>::max())) {
        out = static_cast<N>(x);
        return;
      }
    }
    mismatch(key, *v, "int");
  }

  void boolean(const char* key, bool& out) {
    out = false;
    if (const json* v = find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else mismatch(key, *v, "bool");
    }
  }

  void headers(const char* key, HeaderMap& out) {
    out.clear();
    const json* v = find(key);
    if (!v) return;
    if (!v->is_object()) return mismatch(key, *v, "map of strings");
    for (auto it = v->begin(); it != v->end(); ++it) {
      // A null keeps the header's name with an empty value. Other non-string values fail the
      // record, and the entries copied so far are discarded with it.
      if (it->is_null()) {
        out[it.key()] = "";
      } else if (it->is_string()) {
        out[it.key()] = it->get<std::string>();
      } else {
        return mismatch(key, *it, "map of strings");
      }
    }
  }

  template <class T>
  void object(const char* key, T& out);

  template <class T>
  void list(const char* key, std::vector<T>& out);

  bool failed() const { return failed_; }
  const vorta::Error& err() const { return err_; }

 private:
  const json& obj_;
  std::string where_;
  // Points to the same object as obj_, and is set only when its strings may be moved out.
  json* take_ = nullptr;
  bool failed_ = false;
  vorta::Error err_;
};

// Declared without a body, so a type that has no VORTA_RECORD_NAME line fails to compile when it
// is decoded. The macro's #T supplies the text shown in error messages, such as "DocRef".
template <class T>
struct Name;
#define VORTA_RECORD_NAME(T) \
  template <>                \
  struct Name<T> {           \
    static constexpr const char* value = #T; \
  };
VORTA_RECORD_NAME(FrameType)
VORTA_RECORD_NAME(OptOutEntry)
VORTA_RECORD_NAME(HealthSnapshot)
VORTA_RECORD_NAME(Ping)
VORTA_RECORD_NAME(RPCRequest)
VORTA_RECORD_NAME(RPCReply)
VORTA_RECORD_NAME(Error)
VORTA_RECORD_NAME(DocPushFrame)
VORTA_RECORD_NAME(DocRef)
VORTA_RECORD_NAME(DocAckFrame)
#undef VORTA_RECORD_NAME

void readFields(Reader& r, FrameType& f) { r.str("type", f.Type); }

void readFields(Reader& r, OptOutEntry& f) {
  r.str("doc_id", f.DocID);
  r.str("doc_type", f.DocType);
  r.str("url", f.URL);
}

void readFields(Reader& r, HealthSnapshot& f) {
  r.str("agent_version", f.AgentVersion);
  r.str("utm_version", f.UTMVersion);
  r.boolean("utm_reachable", f.UTMReachable);
  r.str("gost_cert_valid_until", f.GostCertValidUntil);
  r.str("rsa_cert_valid_until", f.RsaCertValidUntil);
  r.integer("opt_out_queue_depth", f.OptOutQueueDepth);
  r.list("opt_out", f.OptOut);
  r.str("last_successful_egais_query_at", f.LastSuccessfulEgaisQueryAt);
  r.str("last_error", f.LastError);
  r.boolean("chestnyznak_enabled", f.ChestnyznakEnabled);
  r.str("chestnyznak_bearer_valid_until", f.ChestnyznakBearerValidUntil);
  r.integer("doc_cache_undelivered", f.DocCacheUndelivered);
  r.integer("doc_cache_bytes", f.DocCacheBytes);
}

void readFields(Reader& r, Ping& f) {
  r.str("type", f.Type);
  r.object("health", f.Health);
}

void readFields(Reader& r, RPCRequest& f) {
  r.str("type", f.Type);
  r.str("id", f.ID);
  r.str("service", f.Service);
  r.str("method", f.Method);
  r.str("path", f.Path);
  r.headers("headers", f.Headers);
  r.str("body_b64", f.BodyB64);
}

void readFields(Reader& r, RPCReply& f) {
  r.str("type", f.Type);
  r.str("id", f.ID);
  r.integer("status", f.Status);
  r.headers("headers", f.Headers);
  r.str("body_b64", f.BodyB64);
}

void readFields(Reader& r, Error& f) {
  r.str("type", f.Type);
  r.str("id", f.ID);
  r.str("code", f.Code);
  r.str("message", f.Message);
}

void readFields(Reader& r, DocPushFrame& f) {
  r.str("type", f.Type);
  r.str("doc_type", f.DocType);
  r.str("doc_id", f.DocID);
  r.integer("utm_status", f.UTMStatus);
  r.headers("utm_headers", f.UTMHeaders);
  r.str("body_b64", f.BodyB64);
  r.str("fetched_at", f.FetchedAt);
}

void readFields(Reader& r, DocRef& f) {
  r.str("doc_type", f.DocType);
  r.str("doc_id", f.DocID);
  r.boolean("delete_from_utm", f.DeleteFromUTM);
}

void readFields(Reader& r, DocAckFrame& f) {
  r.str("type", f.Type);
  r.list("docs", f.Docs);
}

// Decodes an object (null gives the empty record) into T.
template <class T>
Result<T> fromJSON(const json& v, const char* where) {
  T out;
  if (v.is_null()) {
    Reader r(v, where);
    readFields(r, out);  // clears every field, "type" included
    return out;
  }
  if (!v.is_object()) {
    return vorta::Error::New("cannot decode " + std::string(kindName(v)) + " into " + where);
  }
  Reader r(v, where);
  readFields(r, out);
  if (r.failed()) return r.err();
  return out;
}

template <class T>
void Reader::object(const char* key, T& out) {
  // T{} may still hold non-empty defaults, so a missing or null key goes through readFields as
  // well, which clears each field it reads.
  out = T{};
  const json* v = find(key);
  if (!v) {
    // A named local, because Reader keeps only a reference to the value it reads.
    const json none;
    Reader empty(none, Name<T>::value);
    readFields(empty, out);
    return;
  }
  if (!v->is_object()) return mismatch(key, *v, "object");
  auto r = fromJSON<T>(*v, Name<T>::value);
  if (r.has_error()) return fail(r.error());
  out = std::move(*r);
}

template <class T>
void Reader::list(const char* key, std::vector<T>& out) {
  out.clear();
  const json* v = find(key);
  if (!v) return;
  if (!v->is_array()) return mismatch(key, *v, "list");
  out.reserve(v->size());
  for (const auto& item : *v) {
    // A null item counts as an empty record: "docs":[null] gives a list with one empty DocRef.
    auto r = fromJSON<T>(item, Name<T>::value);
    if (r.has_error()) {
      out.clear();
      return fail(r.error());
    }
    out.push_back(std::move(*r));
  }
}

Result<json> parse(std::string_view payload) { return detail::parseJSON(payload); }

}  // namespace

template <class T>
Result<std::string> Marshal(const T& record) {
  return dump(toJSON(record));
}

Result<std::string> Marshal(const OutgoingFrame& frame) {
  // The generic lambda picks the overload for the type held, so each alternative of OutgoingFrame
  // needs its own toJSON.
  return std::visit([](const auto& r) { return dump(toJSON(r)); }, frame);
}

// A payload of null decodes to the empty record here, whereas ParseFrame refuses it.
template <class T>
Result<T> Decode(std::string_view payload) {
  auto j = parse(payload);
  if (j.has_error()) return j.error();
  return fromJSON<T>(*j, Name<T>::value);
}

template <class T>
Result<T> Frame::As() const {
  return fromJSON<T>(doc_->value, Name<T>::value);
}

// While this frame is the only owner of the tree, top-level strings such as body_b64 are moved
// instead of copied; headers and nested records are still copied. A shared tree goes through As,
// so the other owners keep their text. Do not decode the frame again after a move: the strings
// taken are left unspecified, even when Take returned an error for a later field.
template <class T>
Result<T> Frame::Take() {
  if (!doc_ || doc_.use_count() != 1 || !doc_->value.is_object()) return As<T>();
  T out;
  Reader r(doc_->value, Name<T>::value, true);
  readFields(r, out);
  if (r.failed()) return r.err();
  return out;
}

Result<Frame> ParseFrame(std::string_view payload) {
  auto j = parse(payload);
  if (j.has_error()) return j.error();
  if (!j->is_object()) {
    return vorta::Error::New("frame is " + std::string(kindName(*j)) + ", not a JSON object");
  }
  auto it = j->find("type");
  // A missing key, a null and a number all end here; an empty string passes.
  if (it == j->end() || !it->is_string()) {
    return vorta::Error::New("frame has no string \"type\"");
  }
  Frame f;
  // Copied before the tree is moved below, after which the iterator must not be used.
  f.type_ = it->get<std::string>();
  auto doc = std::make_shared<Frame::Doc>();
  doc->value = std::move(*j);
  // The frame becomes the single owner, the condition under which Take moves strings.
  f.doc_ = std::move(doc);
  return f;
}

// These template bodies are defined in this source file, so other translation units can link only
// to the types instantiated here. The list has the same types as the VORTA_RECORD_NAME list.
#define VORTA_INSTANTIATE(T)                                \
  template Result<std::string> Marshal<T>(const T& record); \
  template Result<T> Decode<T>(std::string_view payload);   \
  template Result<T> Frame::As<T>() const;              \
  template Result<T> Frame::Take<T>();
VORTA_INSTANTIATE(FrameType)
VORTA_INSTANTIATE(OptOutEntry)
VORTA_INSTANTIATE(HealthSnapshot)
VORTA_INSTANTIATE(Ping)
VORTA_INSTANTIATE(RPCRequest)
VORTA_INSTANTIATE(RPCReply)
VORTA_INSTANTIATE(Error)
VORTA_INSTANTIATE(DocPushFrame)
VORTA_INSTANTIATE(DocRef)
VORTA_INSTANTIATE(DocAckFrame)
#undef VORTA_INSTANTIATE

}  // namespace vorta::protocol
