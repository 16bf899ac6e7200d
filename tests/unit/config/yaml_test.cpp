/*
 * Checks the step between a Config record and its YAML text, with no files and no wrapping of
 * secrets involved. marshalYAML is held to an exact layout: key order, which empty keys are left
 * out and which texts are quoted. parseYAML is then run on that output and must give back an equal
 * record. Hand-written texts show where the parser is lenient and where it refuses, with the
 * position and key path it must name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include "config/internal.h"

namespace vorta::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Keys of a mapping in document order.
std::vector<std::string> keysOf(const YAML::Node& map) {
  // yaml-cpp iterates over a parsed mapping in the order of the text, which is what makes the
  // order checks below possible.
  std::vector<std::string> keys;
  for (const auto& kv : map) keys.push_back(kv.first.as<std::string>());
  return keys;
}

// Sets the fields to non-empty values, so that their keys appear in the output and a key that is
// dropped or swapped shows up in the round trip. A new setting belongs here and in the key lists
// of the test below.
Config fullRecord() {
  Config c;
  c.utm_url = "http://10.0.0.2:8080";
  c.log_level = "debug";
  c.session = {"tok", "conn-1", "comp-1", "030000123456", "2026-01-02T03:04:05Z"};
  Advanced& a = c.advanced;
  a.service_url = "wss://svc.example";
  a.activation_url = "https://license.example";
  // The second entry has an empty kind and a weight of 0, to show that these two keys are left out
  // of a pool entry while the url stays.
  a.tunnel_pool = {{"wss://a.example", "primary", 5}, {"wss://b.example", "", 0}};
  a.reconnect_min_s = 2;
  a.reconnect_max_s = 90;
  a.heartbeat_s = 15;
  a.egais_rpm_limit = 60;
  a.egais_burst = 2;
  a.log_file_max_mb = 10;
  a.log_file_backups = 5;
  a.scrape_interval_s = 7;
  a.no_utm = true;
  Chestnyznak& z = c.chestnyznak;
  z.enabled = true;
  z.inn = "7701234567";
  z.cert_thumbprint = "AB12";
  z.cert_store = "uMy";
  z.cryptopro_dir = "/opt/cprocsp/bin/amd64";
  z.base_url = "https://markirovka.example";
  z.bearer = "bearer";
  z.bearer_expires_at = "2026-01-02T03:04:05Z";
  z.last_refresh_at = "2026-01-01T03:04:05Z";
  z.last_error = "ошибка";
  z.mode = "relay";
  z.permissive_base_url = "https://perm.example";
  z.cert_tk = "certtk";
  z.cert_tk_expires_at = "2026-01-03T00:00:00Z";
  z.cert_tk_last_mint_at = "2026-01-02T00:00:00Z";
  z.cert_tk_remint_interval_s = 1800;
  z.cdn_info_url = "https://cdn.example/info";
  z.cdn_hosts = {"https://cdn1.example", "https://cdn2.example"};
  z.cdn_refreshed_at = "2026-01-02T00:00:00Z";
  z.fiscal_drive_number = "9960440300000000";
  z.relay_key = "relay";
  // Filled by position: addr, tls_addr, shared_secret, allow_lan. Reordering the members of the
  // struct would silently put these texts in the wrong fields, and the same goes for the other
  // brace lists here.
  c.local_api = {"0.0.0.0:8765", "0.0.0.0:8766", "shared", true};
  // A negative interval is carried through as it is: the codec neither checks ranges nor applies
  // defaults.
  c.cloud_chz = {"https://api.example", "auth", "/var/q", -5, 600};
  c.lmchz = {"http://127.0.0.1:5995", true, 900, "кассир", "пароль"};
  return c;
}

TEST(YamlCodec, FullRecordKeyOrderAndRoundTrip) {
  const Config want = fullRecord();
  auto text = marshalYAML(want);
  ASSERT_TRUE(text.has_value()) << text.error().Message();

  YAML::Node root = YAML::Load(*text);
  // ElementsAre compares order as well as content, so moving a key in the output fails the test
  // even though a YAML reader would not care.
  EXPECT_THAT(keysOf(root), ElementsAre("utm_url", "log_level", "session", "advanced",
                                        "chestnyznak", "local_api", "cloud_chz", "lmchz"));
  EXPECT_THAT(keysOf(root["session"]),
              ElementsAre("token", "connection_id", "company_id", "fsrar_id", "expires_at"));
  EXPECT_THAT(keysOf(root["advanced"]),
              ElementsAre("service_url", "activation_url", "tunnel_pool", "reconnect_min_s",
                          "reconnect_max_s", "heartbeat_s", "egais_rpm_limit", "egais_burst",
                          "log_file_max_mb", "log_file_backups", "scrape_interval_s", "no_utm"));
  EXPECT_THAT(keysOf(root["advanced"]["tunnel_pool"][0]), ElementsAre("url", "kind", "weight"));
  EXPECT_THAT(keysOf(root["advanced"]["tunnel_pool"][1]), ElementsAre("url"));
  EXPECT_THAT(keysOf(root["chestnyznak"]),
              ElementsAre("enabled", "inn", "cert_thumbprint", "cert_store", "cryptopro_dir",
                          "base_url", "bearer", "bearer_expires_at", "last_refresh_at",
                          "last_error", "mode", "permissive_base_url", "cert_tk",
                          "cert_tk_expires_at", "cert_tk_last_mint_at",
                          "cert_tk_remint_interval_s", "cdn_info_url", "cdn_hosts",
                          "cdn_refreshed_at", "fiscal_drive_number", "relay_key"));
  EXPECT_THAT(keysOf(root["local_api"]), ElementsAre("addr", "tls_addr", "shared_secret", "allow_lan"));
  EXPECT_THAT(keysOf(root["cloud_chz"]),
              ElementsAre("base_url", "auth_secret", "push_queue_dir", "catalog_poll_interval_s",
                          "ostatki_poll_interval_s"));
  EXPECT_THAT(keysOf(root["lmchz"]),
              ElementsAre("endpoint", "enabled", "online_wait_ms", "username", "password"));

  auto back = parseYAML(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Equality of the whole record covers the values, which the key lists above say nothing about.
  EXPECT_EQ(*back, want);
}

// The rules shown: utm_url, log_level and advanced are written even when empty. The other blocks
// vanish when all their fields are empty, zero or false. Once the session block appears it has all
// five keys, and chestnyznak then has "enabled" even if false.
TEST(YamlCodec, MinimalRecordOmitsEmptyKeysAndBlocks) {
  struct Case {
    const char* name;
    Config cfg;
    std::string want;
  };
  Config sessionOnlyToken;
  sessionOnlyToken.session.token = "t";
  Config chzOnlyInn;
  chzOnlyInn.chestnyznak.inn = "7701234567";
  Config poolUrlOnly;
  poolUrlOnly.advanced.tunnel_pool = {{"wss://a.example", "", 0}};
  // Sets the flags to false explicitly, to show that a false flag alone does not bring its block
  // into the file.
  Config disabledBlocks;
  disabledBlocks.chestnyznak.enabled = false;
  disabledBlocks.lmchz.enabled = false;
  disabledBlocks.local_api.allow_lan = false;

  const Case cases[] = {
      {"empty record", Config{}, "utm_url: \"\"\nlog_level: \"\"\nadvanced: {}\n"},
      {"all-false blocks", disabledBlocks, "utm_url: \"\"\nlog_level: \"\"\nadvanced: {}\n"},
      {"session keys always",
       sessionOnlyToken,
       "utm_url: \"\"\nlog_level: \"\"\nsession:\n  token: t\n  connection_id: \"\"\n"
       "  company_id: \"\"\n  fsrar_id: \"\"\n  expires_at: \"\"\nadvanced: {}\n"},
      {"chestnyznak enabled always", chzOnlyInn,
       "utm_url: \"\"\nlog_level: \"\"\nadvanced: {}\nchestnyznak:\n  enabled: false\n"
       "  inn: \"7701234567\"\n"},
      {"pool entry url only", poolUrlOnly,
       "utm_url: \"\"\nlog_level: \"\"\nadvanced:\n  tunnel_pool:\n    - url: wss://a.example\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = marshalYAML(c.cfg);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    // The full text is compared, so indentation, the quoting of empty strings and the final line
    // break are fixed too.
    EXPECT_EQ(*text, c.want);
    auto back = parseYAML(*text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // What was left out must read back as the same empty, zero or false value, or the omission
    // would lose data.
    EXPECT_EQ(*back, c.cfg);
  }
}

TEST(YamlCodec, TrickyStringsSurvive) {
  Config c;
  // Words that YAML could read as null, a boolean or a number, texts with its special characters,
  // and white space, line breaks and a control character that plain style would drop, fold or
  // refuse.
  const std::string values[] = {"null", "~", "true", "no", "123", "0x1F", "", " lead", "a: b",
                                "#x", "line\nbreak", "Пароль Ёж", "'q'", "enc:v1:AAAA",
                                "ends in CR\r", "a\rb", "tab\t", "\x01"};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    // The same text goes in as a mapping value and as a list item, since each is written in a
    // different context.
    c.log_level = v;
    c.chestnyznak.cdn_hosts = {v};
    auto text = marshalYAML(c);
    ASSERT_TRUE(text.has_value());
    auto back = parseYAML(*text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->log_level, v);
    EXPECT_EQ(back->chestnyznak.cdn_hosts, c.chestnyznak.cdn_hosts);
  }
}

// Quotes keep other YAML readers from turning such a text into a number, date, boolean or null:
// read as a number, 030000000001 could lose its leading zero. Texts that can only be strings stay
// plain, so the file remains easy to edit.
TEST(YamlCodec, TextsThatLookLikeOtherTypesAreQuoted) {
  struct Case {
    const char* value;
    bool quoted;
  } cases[] = {
      {"030000000001", true}, {"7701234567", true}, {"2026-01-02T03:04:05Z", true}, {"1.5", true},
      {"0x1F", true},         {"yes", true},        {"Off", true},                  {"NULL", true},
      {"~", true},            {"conn-1", false},    {"http://localhost:8080", false}, {"info", false},
      {"12 шт", false},       {"Шапка", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.session.fsrar_id = c.value;
    auto text = marshalYAML(cfg);
    ASSERT_TRUE(text.has_value());
    // The line break is part of the expected text, so the value must be followed directly by the
    // end of the line and a match on its beginning is not enough.
    std::string plain = std::string("  fsrar_id: ") + c.value + "\n";
    std::string quoted = std::string("  fsrar_id: \"") + c.value + "\"\n";
    EXPECT_NE(text->find(c.quoted ? quoted : plain), std::string::npos) << c.value << "\n" << *text;
    auto back = parseYAML(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->session.fsrar_id, c.value);
  }
}

// Unknown keys are skipped and a key without a value counts as absent, for a single setting as
// well as for a block or a list. Empty and null documents give an empty record.
TEST(YamlCodec, LenientWhereHarmless) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"comment only", "# nothing yet\n"},
      {"null document", "~\n"},
      {"unknown keys", "future_key: 1\nadvanced:\n  new_knob: [1, 2]\n  heartbeat_s: 5\n"},
      {"null values", "utm_url:\nsession:\nadvanced:\n  tunnel_pool:\n  heartbeat_s: 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseYAML(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->utm_url, "");
    EXPECT_EQ(r->session, Session{});
  }
  // Skipping the unknown keys must not swallow the known one that follows them in the same block.
  auto r = parseYAML("future_key: 1\nadvanced:\n  new_knob: [1, 2]\n  heartbeat_s: 5\n");
  EXPECT_EQ(r->advanced.heartbeat_s, 5);
  // Booleans also accept "yes", and integers accept hexadecimal: 0x10 is 16.
  auto yes = parseYAML("advanced:\n  no_utm: yes\nlmchz:\n  enabled: true\n  online_wait_ms: 0x10\n");
  ASSERT_TRUE(yes.has_value()) << yes.error().Message();
  EXPECT_TRUE(yes->advanced.no_utm);
  EXPECT_EQ(yes->lmchz.online_wait_ms, 16);
}

// A value of the wrong kind is an error that names line, column and full key path. The position is
// that of the value, not the key.
TEST(YamlCodec, StrictSchemaTypes) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // For example, "      weight: " is 14 characters long, so "heavy" starts at column 15. List
  // items are named by an index from 0, as in tunnel_pool[0].weight. The code page case holds
  // bytes that are not valid UTF-8: 0xCF opens a two-byte sequence, but 0xF0 cannot continue it.
  // The last case fails in the YAML parser itself, so its message has no key path.
  const Case cases[] = {
      {"list for a string", "utm_url: [a, b]\n", "line 1, column 10: utm_url: want a string, found a list"},
      {"word for an int", "advanced:\n  heartbeat_s: often\n",
       "line 2, column 16: advanced.heartbeat_s: want an integer"},
      {"fraction for an int", "lmchz:\n  online_wait_ms: 1.5\n",
       "line 2, column 19: lmchz.online_wait_ms: want an integer"},
      {"quoted number", "advanced:\n  heartbeat_s: \"30\"\n",
       "line 2, column 16: advanced.heartbeat_s: want an integer, found a single value"},
      {"too large", "advanced:\n  heartbeat_s: 99999999999\n",
       "line 2, column 16: advanced.heartbeat_s: want an integer"},
      {"word for a bool", "chestnyznak:\n  enabled: maybe\n",
       "line 2, column 12: chestnyznak.enabled: want true or false"},
      {"scalar for a block", "session: yes\n",
       "line 1, column 10: session: want a mapping, found a single value"},
      {"scalar for a list", "chestnyznak:\n  cdn_hosts: https://cdn.example\n",
       "line 2, column 14: chestnyznak.cdn_hosts: want a list, found a single value"},
      {"mapping in a list of strings", "chestnyznak:\n  cdn_hosts:\n    - {a: 1}\n",
       "line 3, column 7: chestnyznak.cdn_hosts[0]: want a string, found a mapping"},
      {"scalar pool entry", "advanced:\n  tunnel_pool:\n    - wss://a\n",
       "line 3, column 7: advanced.tunnel_pool[0]: want a mapping, found a single value"},
      {"bad pool weight", "advanced:\n  tunnel_pool:\n    - url: wss://a\n      weight: heavy\n",
       "line 4, column 15: advanced.tunnel_pool[0].weight: want an integer"},
      {"top-level list", "- a\n- b\n", "line 1, column 1: configuration: want a mapping, found a list"},
      {"text in another code page", "chestnyznak:\n  cryptopro_dir: C:\\\xcf\xf0\xee\xe3\n",
       "line 2, column 18: chestnyznak.cryptopro_dir: not UTF-8 text (save the file as UTF-8)"},
      {"broken syntax", "advanced:\n  tunnel_pool: [wss://a,\n", "line 3, column 1: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseYAML(c.text);
    ASSERT_TRUE(r.has_error());
    // The whole message is compared, since it is what a person has to find the mistake with.
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(YamlCodec, ErrorsNeverQuoteValues) {
  // The token is given as a list to force a type error right at a secret. The message may name the
  // key, but must not show what stands there, because messages can end up in logs.
  auto r = parseYAML("session:\n  token: [super-secret-token]\nlmchz:\n  password: pw\n");
  ASSERT_TRUE(r.has_error());
  EXPECT_THAT(r.error().Message(), HasSubstr("session.token"));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("super-secret-token")));
}

}  // namespace
}  // namespace vorta::config
