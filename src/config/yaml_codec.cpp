// The YAML form of the configuration: reading is strict about the types of known keys and
// ignores unknown keys; writing uses the fixed key order and leaves out empty optional keys.
// Error texts name keys and positions only, never values (some values are secrets).

#include <cctype>
#include <cstdint>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "base/utf8.h"
#include "config/internal.h"

namespace vorta::config {

namespace {

// ---- reading ----

struct ParseError {
  // ParseError does not derive from std::exception or YAML::Exception, so the handlers for
  // conversion failures inside Reader let it pass, and parseYAML needs a handler of its own for
  // it.
  Error err;
};

[[noreturn]] void fail(const YAML::Node& n, const std::string& path, const std::string& what) {
  const YAML::Mark m = n.Mark();
  std::string where;
  if (!m.is_null()) {
    where = "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) +
            ": ";
  }
  throw ParseError{Error::New(where + path + ": " + what)};
}

// The default case is for null and undefined nodes. The readers test absent() before they call
// this, so their messages name one of the three other kinds.
const char* kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Scalar: return "a single value";
    default: return "nothing";
  }
}

// The order of the tests matters: a lookup of a missing key gives an invalid node, on which
// IsNull() would throw. A key without a value, such as "token:", counts as absent just like a
// missing key.
bool absent(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// A quoted scalar is text, never a number or a boolean.
bool quoted(const YAML::Node& n) { return n.Tag() == "!"; }

// Top-level keys have no prefix: join("", "session") gives "session", and join("session", "token")
// gives "session.token".
std::string join(const std::string& path, const char* key) {
  return path.empty() ? std::string(key) : path + "." + key;
}

class Reader {
 public:
  // A YAML::Node is a handle, so this copy shares the parsed tree. The methods are const and
  // therefore use the const operator[], which returns an undefined node for a missing key and does
  // not insert anything.
  Reader(const YAML::Node& map, std::string path) : map_(map), path_(std::move(path)) {}

  void str(const char* key, std::string& out) const { readString(map_[key], join(path_, key), out); }

  // An absent key leaves out as it was. Quoted text is refused before the conversion, which sees
  // only the characters and would turn "30" in quotes into the number 30.
  void integer(const char* key, int& out) const {
    const YAML::Node n = map_[key];
    if (absent(n)) return;
    if (!n.IsScalar() || quoted(n)) fail(n, join(path_, key), std::string("want an integer, found ") + kindName(n));
    try {
      // The conversion must consume the whole text and fit an int, so 10.5 and 5000000000 both
      // throw and out keeps its old value.
      out = n.as<int>();
    } catch (const YAML::Exception&) {
      // Replaces the library's general conversion message with one that names the key but not the
      // value.
      fail(n, join(path_, key), "want an integer");
    }
  }

  void boolean(const char* key, bool& out) const {
    const YAML::Node n = map_[key];
    if (absent(n)) return;
    if (!n.IsScalar() || quoted(n)) fail(n, join(path_, key), std::string("want true or false, found ") + kindName(n));
    try {
      // yaml-cpp takes more spellings than true and false here, among them yes/no and on/off.
      out = n.as<bool>();
    } catch (const YAML::Exception&) {
      fail(n, join(path_, key), "want true or false");
    }
  }

  // Appends to out, so the caller must pass an empty vector to get just the list from the file. A
  // null item is kept as an empty string, and a single value is not accepted as a list of one.
  // Errors name the item by its index from zero, as in "chestnyznak.cdn_hosts[1]".
  void strings(const char* key, std::vector<std::string>& out) const {
    const YAML::Node n = map_[key];
    const std::string path = join(path_, key);
    if (absent(n)) return;
    if (!n.IsSequence()) fail(n, path, std::string("want a list, found ") + kindName(n));
    for (size_t i = 0; i < n.size(); ++i) {
      std::string v;
      readString(n[i], path + "[" + std::to_string(i) + "]", v);
      out.push_back(std::move(v));
    }
  }

  // Calls fn(Reader) for a nested mapping; absent or null leaves the block empty.
  template <class Fn>
  void block(const char* key, Fn&& fn) const {
    const YAML::Node n = map_[key];
    const std::string path = join(path_, key);
    if (absent(n)) return;
    if (!n.IsMap()) fail(n, path, std::string("want a mapping, found ") + kindName(n));
    // The nested Reader carries the longer path, so an error deep inside a block still names the
    // full key.
    fn(Reader(n, path));
  }

  // Calls fn once per list item, in file order. A null item is passed on too: each lookup in it
  // finds nothing, so fn sees an item with no keys.
  template <class Fn>
  void mappings(const char* key, Fn&& fn) const {
    const YAML::Node n = map_[key];
    const std::string path = join(path_, key);
    if (absent(n)) return;
    if (!n.IsSequence()) fail(n, path, std::string("want a list, found ") + kindName(n));
    for (size_t i = 0; i < n.size(); ++i) {
      const YAML::Node item = n[i];
      const std::string itemPath = path + "[" + std::to_string(i) + "]";
      // A scalar item has to be stopped here, because looking up a key in it would make yaml-cpp
      // throw an error without the path.
      if (!absent(item) && !item.IsMap()) {
        fail(item, itemPath, std::string("want a mapping, found ") + kindName(item));
      }
      fn(Reader(item, itemPath));
    }
  }

 private:
  static void readString(const YAML::Node& n, const std::string& path, std::string& out) {
    if (absent(n)) return;
    if (!n.IsScalar()) fail(n, path, std::string("want a string, found ") + kindName(n));
    // The reader passes bytes that are not UTF-8 through as they are, but the writer replaces
    // them with U+FFFD: a value in another code page (a path typed in a Windows editor) would be
    // lost at the next save. Such a file is refused instead, with the key named.
    if (!ValidUTF8(n.Scalar())) fail(n, path, "not UTF-8 text (save the file as UTF-8)");
    // Takes the characters as written, with no conversion, so a plain 0300 stays "0300" and a
    // plain true becomes the text "true".
    out = n.Scalar();
  }

  YAML::Node map_;
  std::string path_;
};

// Copies the known keys into c and stops at the first bad one, by exception. The key names must
// match those in writeConfig: a key handled here but not there would be lost at the next save.
// Secret fields are taken as they stand in the file, still wrapped.
void readConfig(const YAML::Node& root, Config& c) {
  Reader top(root, "");
  top.str("utm_url", c.utm_url);
  top.str("log_level", c.log_level);
  top.block("session", [&](const Reader& r) {
    Session& s = c.session;
    r.str("token", s.token);
    r.str("connection_id", s.connection_id);
    r.str("company_id", s.company_id);
    r.str("fsrar_id", s.fsrar_id);
    r.str("expires_at", s.expires_at);
  });
  top.block("advanced", [&](const Reader& r) {
    Advanced& a = c.advanced;
    r.str("service_url", a.service_url);
    r.str("activation_url", a.activation_url);
    // Entries keep the order of the file. One without a URL is stored as well, with url empty.
    r.mappings("tunnel_pool", [&](const Reader& e) {
      TunnelPoolEntry entry;
      e.str("url", entry.url);
      e.str("kind", entry.kind);
      e.integer("weight", entry.weight);
      a.tunnel_pool.push_back(std::move(entry));
    });
    r.integer("reconnect_min_s", a.reconnect_min_s);
    r.integer("reconnect_max_s", a.reconnect_max_s);
    r.integer("heartbeat_s", a.heartbeat_s);
    r.integer("egais_rpm_limit", a.egais_rpm_limit);
    r.integer("egais_burst", a.egais_burst);
    r.integer("log_file_max_mb", a.log_file_max_mb);
    r.integer("log_file_backups", a.log_file_backups);
    r.integer("scrape_interval_s", a.scrape_interval_s);
    r.boolean("no_utm", a.no_utm);
  });
  top.block("chestnyznak", [&](const Reader& r) {
    Chestnyznak& z = c.chestnyznak;
    r.boolean("enabled", z.enabled);
    r.str("inn", z.inn);
    r.str("cert_thumbprint", z.cert_thumbprint);
    r.str("cert_store", z.cert_store);
    r.str("cryptopro_dir", z.cryptopro_dir);
    r.str("base_url", z.base_url);
    r.str("bearer", z.bearer);
    r.str("bearer_expires_at", z.bearer_expires_at);
    r.str("last_refresh_at", z.last_refresh_at);
    r.str("last_error", z.last_error);
    r.str("mode", z.mode);
    r.str("permissive_base_url", z.permissive_base_url);
    r.str("cert_tk", z.cert_tk);
    r.str("cert_tk_expires_at", z.cert_tk_expires_at);
    r.str("cert_tk_last_mint_at", z.cert_tk_last_mint_at);
    r.integer("cert_tk_remint_interval_s", z.cert_tk_remint_interval_s);
    r.str("cdn_info_url", z.cdn_info_url);
    r.strings("cdn_hosts", z.cdn_hosts);
    r.str("cdn_refreshed_at", z.cdn_refreshed_at);
    r.str("fiscal_drive_number", z.fiscal_drive_number);
    r.str("relay_key", z.relay_key);
  });
  top.block("local_api", [&](const Reader& r) {
    LocalAPI& l = c.local_api;
    r.str("addr", l.addr);
    r.str("tls_addr", l.tls_addr);
    r.str("shared_secret", l.shared_secret);
    r.boolean("allow_lan", l.allow_lan);
  });
  top.block("cloud_chz", [&](const Reader& r) {
    CloudChz& k = c.cloud_chz;
    r.str("base_url", k.base_url);
    r.str("auth_secret", k.auth_secret);
    r.str("push_queue_dir", k.push_queue_dir);
    r.integer("catalog_poll_interval_s", k.catalog_poll_interval_s);
    r.integer("ostatki_poll_interval_s", k.ostatki_poll_interval_s);
  });
  top.block("lmchz", [&](const Reader& r) {
    Lmchz& m = c.lmchz;
    r.str("endpoint", m.endpoint);
    r.boolean("enabled", m.enabled);
    r.integer("online_wait_ms", m.online_wait_ms);
    r.str("username", m.username);
    r.str("password", m.password);
  });
}

// ---- writing ----

class Writer {
 public:
  // Keeps a reference, so the emitter must outlive the Writer. Nested blocks share the same
  // Writer, since the emitter itself tracks which mapping is open.
  explicit Writer(YAML::Emitter& e) : e_(e) {}

  // Pass a std::string here, not a literal: a const char* converts to bool more readily than to
  // std::string and would select the overload below.
  void always(const char* key, const std::string& v) {
    e_ << YAML::Key << key << YAML::Value;
    text(v);
  }
  void always(const char* key, bool v) { e_ << YAML::Key << key << YAML::Value << v; }
  void omitEmpty(const char* key, const std::string& v) {
    if (!v.empty()) always(key, v);
  }
  // Only zero is dropped. A negative number is written, so a reconnect_min_s of -5 goes back to
  // the file unchanged.
  void omitEmpty(const char* key, int v) {
    if (v != 0) e_ << YAML::Key << key << YAML::Value << v;
  }
  void omitEmpty(const char* key, bool v) {
    if (v) always(key, v);
  }
  void omitEmpty(const char* key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    e_ << YAML::Key << key << YAML::Value << YAML::BeginSeq;
    // Each item goes through text(), so list items get the same quoting as single values.
    for (const auto& s : v) text(s);
    e_ << YAML::EndSeq;
  }
  void omitEmpty(const char* key, const std::vector<TunnelPoolEntry>& v) {
    if (v.empty()) return;
    e_ << YAML::Key << key << YAML::Value << YAML::BeginSeq;
    for (const auto& entry : v) {
      e_ << YAML::BeginMap;
      // Written even when empty, so each item has at least one key and keeps its place in the
      // list. A weight of 0 can be left out because it counts as 1 anyway.
      always("url", entry.url);
      omitEmpty("kind", entry.kind);
      omitEmpty("weight", entry.weight);
      e_ << YAML::EndMap;
    }
    e_ << YAML::EndSeq;
  }
  // The caller decides whether the block is empty; if so, fn is not called and the flow style
  // gives "advanced: {}" on one line. The Flow setting applies to this one mapping only. Otherwise
  // fn must write complete key and value pairs between the two map marks.
  template <class Fn>
  void block(const char* key, bool empty, Fn&& fn) {
    e_ << YAML::Key << key << YAML::Value;
    if (empty) {
      e_ << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      return;
    }
    e_ << YAML::BeginMap;
    fn();
    e_ << YAML::EndMap;
  }

 private:
  // The emitter writes a value with a lone carriage return (or another control character)
  // plain, and the reader then takes "\r" before the line break as part of the break: such
  // values are written double-quoted, where every control character is escaped.
  void text(const std::string& v) {
    for (char c : v) {
      // The cast matters where char is signed: the bytes of Cyrillic letters would be negative,
      // pass as below 0x20 and force quotes on ordinary text.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        e_ << YAML::DoubleQuoted << v;
        return;
      }
    }
    if (readsAsOtherType(v)) {
      e_ << YAML::DoubleQuoted << v;
      return;
    }
    // The emitter still adds quotes by its own rules where plain text would not be valid YAML.
    e_ << v;
  }

  // Texts that a YAML reader without the schema would take for a number, a boolean, a null or a
  // time ("030000000001" as an octal number, "yes" as true): quoted, so that every tool that
  // opens the file reads the same text the agent wrote.
  static bool readsAsOtherType(const std::string& v) {
    // The emitter writes an empty string as a pair of quotes by itself.
    if (v.empty()) return false;
    static const char* const kWords[] = {"y", "yes", "n", "no", "true", "false", "on", "off", "null", "~"};
    std::string lower;
    for (char c : v) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compared in lower case, so "YES" and "Null" match as well.
    for (const char* w : kWords) {
      if (lower == w) return true;
    }
    char first = v[0];
    // Numbers and times start with a digit, a sign or a dot, so a word such as "cafe" leaves here
    // although all its letters are hexadecimal digits.
    if (!(std::isdigit(static_cast<unsigned char>(first)) || first == '+' || first == '-' || first == '.')) {
      return false;
    }
    for (char c : lower) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || std::string_view("xo._:+-tz ").find(c) != std::string_view::npos)) {
        return false;
      }
    }
    return true;
  }

  YAML::Emitter& e_;
};

// The order of the calls is the order of the keys in the file. Apart from the two top-level keys
// and advanced, a block that equals its default is left out whole.
void writeConfig(YAML::Emitter& e, const Config& c) {
  Writer w(e);
  e << YAML::BeginMap;
  w.always("utm_url", c.utm_url);
  w.always("log_level", c.log_level);
  // Once one field is set, all five keys are written, the empty ones as empty strings.
  if (!(c.session == Session{})) {
    w.block("session", false, [&] {
      const Session& s = c.session;
      w.always("token", s.token);
      w.always("connection_id", s.connection_id);
      w.always("company_id", s.company_id);
      w.always("fsrar_id", s.fsrar_id);
      w.always("expires_at", s.expires_at);
    });
  }
  // Unlike the other blocks, this one stays in the file when nothing in it is set, as an empty
  // mapping.
  w.block("advanced", c.advanced == Advanced{}, [&] {
    const Advanced& a = c.advanced;
    w.omitEmpty("service_url", a.service_url);
    w.omitEmpty("activation_url", a.activation_url);
    w.omitEmpty("tunnel_pool", a.tunnel_pool);
    w.omitEmpty("reconnect_min_s", a.reconnect_min_s);
    w.omitEmpty("reconnect_max_s", a.reconnect_max_s);
    w.omitEmpty("heartbeat_s", a.heartbeat_s);
    w.omitEmpty("egais_rpm_limit", a.egais_rpm_limit);
    w.omitEmpty("egais_burst", a.egais_burst);
    w.omitEmpty("log_file_max_mb", a.log_file_max_mb);
    w.omitEmpty("log_file_backups", a.log_file_backups);
    w.omitEmpty("scrape_interval_s", a.scrape_interval_s);
    w.omitEmpty("no_utm", a.no_utm);
  });
  if (!(c.chestnyznak == Chestnyznak{})) {
    w.block("chestnyznak", false, [&] {
      const Chestnyznak& z = c.chestnyznak;
      // An explicit false is written here, whereas lmchz.enabled and local_api.allow_lan leave no
      // key when false.
      w.always("enabled", z.enabled);
      w.omitEmpty("inn", z.inn);
      w.omitEmpty("cert_thumbprint", z.cert_thumbprint);
      w.omitEmpty("cert_store", z.cert_store);
      w.omitEmpty("cryptopro_dir", z.cryptopro_dir);
      w.omitEmpty("base_url", z.base_url);
      w.omitEmpty("bearer", z.bearer);
      w.omitEmpty("bearer_expires_at", z.bearer_expires_at);
      w.omitEmpty("last_refresh_at", z.last_refresh_at);
      w.omitEmpty("last_error", z.last_error);
      w.omitEmpty("mode", z.mode);
      w.omitEmpty("permissive_base_url", z.permissive_base_url);
      w.omitEmpty("cert_tk", z.cert_tk);
      w.omitEmpty("cert_tk_expires_at", z.cert_tk_expires_at);
      w.omitEmpty("cert_tk_last_mint_at", z.cert_tk_last_mint_at);
      w.omitEmpty("cert_tk_remint_interval_s", z.cert_tk_remint_interval_s);
      w.omitEmpty("cdn_info_url", z.cdn_info_url);
      w.omitEmpty("cdn_hosts", z.cdn_hosts);
      w.omitEmpty("cdn_refreshed_at", z.cdn_refreshed_at);
      w.omitEmpty("fiscal_drive_number", z.fiscal_drive_number);
      w.omitEmpty("relay_key", z.relay_key);
    });
  }
  if (!(c.local_api == LocalAPI{})) {
    w.block("local_api", false, [&] {
      const LocalAPI& l = c.local_api;
      w.omitEmpty("addr", l.addr);
      w.omitEmpty("tls_addr", l.tls_addr);
      w.omitEmpty("shared_secret", l.shared_secret);
      w.omitEmpty("allow_lan", l.allow_lan);
    });
  }
  if (!(c.cloud_chz == CloudChz{})) {
    w.block("cloud_chz", false, [&] {
      const CloudChz& k = c.cloud_chz;
      w.omitEmpty("base_url", k.base_url);
      w.omitEmpty("auth_secret", k.auth_secret);
      w.omitEmpty("push_queue_dir", k.push_queue_dir);
      w.omitEmpty("catalog_poll_interval_s", k.catalog_poll_interval_s);
      w.omitEmpty("ostatki_poll_interval_s", k.ostatki_poll_interval_s);
    });
  }
  if (!(c.lmchz == Lmchz{})) {
    w.block("lmchz", false, [&] {
      const Lmchz& m = c.lmchz;
      w.omitEmpty("endpoint", m.endpoint);
      w.omitEmpty("enabled", m.enabled);
      w.omitEmpty("online_wait_ms", m.online_wait_ms);
      w.omitEmpty("username", m.username);
      w.omitEmpty("password", m.password);
    });
  }
  e << YAML::EndMap;
}

}  // namespace

// Turns every failure into an Error, so no exception from parsing reaches the caller. Secret
// fields come back as stored; decryptSecrets has to run on the result before they can be used.
Result<Config> parseYAML(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    Config c;
    if (absent(root)) return c;  // an empty file holds no settings
    // The root has no key, so the word "configuration" takes the place of the path.
    if (!root.IsMap()) {
      fail(root, "configuration", std::string("want a mapping, found ") + kindName(root));
    }
    readConfig(root, c);
    return c;
  } catch (const ParseError& e) {
    return e.err;
  } catch (const YAML::Exception& e) {
    // Built from mark and msg because what() already carries the library's own prefix and
    // position. This handler must stand before the one for std::exception, its base class.
    std::string where;
    if (!e.mark.is_null()) {
      where = "line " + std::to_string(e.mark.line + 1) + ", column " +
              std::to_string(e.mark.column + 1) + ": ";
    }
    return Error::New(where + e.msg);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

// Writes secret fields as they are in cfg, so encryptSecrets must have run on it before.
Result<std::string> marshalYAML(const Config& cfg) {
  try {
    YAML::Emitter e;
    e.SetIndent(2);
    writeConfig(e, cfg);
    // The emitter records misuse, such as an unbalanced mapping, in its state and does not throw,
    // so the text may be used only after this test.
    if (!e.good()) return Error::New(e.GetLastError());
    std::string out = e.c_str();
    out += '\n';
    return out;
  } catch (const std::exception& ex) {
    return Error::New(ex.what());
  }
}

}  // namespace vorta::config
