/*
 * Checks how a Config turns raw settings into effective values, and what applyDefaults writes into
 * a fresh record. The Derived tests are tables: each row sets a few fields on a new Config without
 * calling applyDefaults, so blank and zero fields reach the accessors as they are. The Defaults
 * tests change process-wide environment variables, so they read the built-in values first, compare
 * against them later, and unset the variables at both start and end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/internal.h"
#include "common/test_env.h"

namespace vorta::config {
namespace {

TEST(Derived, LocalAPIAddresses) {
  struct Case {
    std::string addr, tlsAddr, wantAddr, wantTLS;
  };
  const Case cases[] = {
      {"", "", "127.0.0.1:8765", "127.0.0.1:8766"},
      {"   ", "", "127.0.0.1:8765", "127.0.0.1:8766"},
      {"0.0.0.0:9000", "", "0.0.0.0:9000", "0.0.0.0:9001"},
      {" 10.0.0.5:7000 ", "", "10.0.0.5:7000", "10.0.0.5:7001"},
      {"[::1]:8765", "", "[::1]:8765", "[::1]:8766"},
      {":9000", "", ":9000", ":9001"},
      {"localhost", "", "localhost", "127.0.0.1:8766"},
      {"127.0.0.1:http", "", "127.0.0.1:http", "127.0.0.1:8766"},
      {"127.0.0.1:", "", "127.0.0.1:", "127.0.0.1:8766"},
      {"::1", "", "::1", "127.0.0.1:8766"},
      {"[::1]8765", "", "[::1]8765", "127.0.0.1:8766"},
      {"0.0.0.0:9000", " 0.0.0.0:9443 ", "0.0.0.0:9000", "0.0.0.0:9443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("addr=" + c.addr + " tls=" + c.tlsAddr);
    Config cfg;
    cfg.local_api.addr = c.addr;
    cfg.local_api.tls_addr = c.tlsAddr;
    EXPECT_EQ(cfg.EffectiveLocalAPIAddr(), c.wantAddr);
    EXPECT_EQ(cfg.EffectiveLocalAPITLSAddr(), c.wantTLS);
  }
}

// The mode is trimmed and compared in any letter case, and whatever is not exactly "relay" counts
// as "full". Being configured is a separate question: the enabled flag, a non-blank mode or a
// non-blank thumbprint is enough. So "relayed" runs as "full" yet counts as configured, while "
// \t" is the same as no mode.
TEST(Derived, ChzModeAndConfigured) {
  struct Case {
    bool enabled;
    std::string mode, thumbprint;
    std::string wantMode;
    bool wantConfigured;
  };
  const Case cases[] = {
      {false, "", "", "full", false},
      {false, "  Relay  ", "", "relay", true},
      {false, "RELAY", "", "relay", true},
      {false, "relayed", "", "full", true},
      {false, "full", "", "full", true},
      {false, " \t", "", "full", false},
      {false, "", "  ", "full", false},
      {false, "", "AB12", "full", true},
      {true, "", "", "full", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode='" + c.mode + "' thumb='" + c.thumbprint + "'");
    Config cfg;
    cfg.chestnyznak.enabled = c.enabled;
    cfg.chestnyznak.mode = c.mode;
    cfg.chestnyznak.cert_thumbprint = c.thumbprint;
    EXPECT_EQ(cfg.ChzMode(), c.wantMode);
    EXPECT_EQ(cfg.ChzConfigured(), c.wantConfigured);
  }
}

TEST(Derived, MarkingOperatorHosts) {
  // The expected hosts come from the same functions the accessors fall back to, so the rows don't
  // depend on the literal host names or on environment overrides of them.
  const std::string prod = ChzProdBase();
  const std::string sandbox = ChzSandboxBase();
  const std::string cdnInfo = ChzCdnInfoHost() + "/api/v4/true-api/cdn/info";
  // In the sandbox the CDN info path hangs off the sandbox base itself, not off the separate CDN
  // info host used in production.
  const std::string sandboxCdnInfo = sandbox + "/api/v4/true-api/cdn/info";
  struct Case {
    const char* name;
    std::string baseURL, activationURL, permissive, cdnInfoURL;
    bool wantSandbox;
    std::string wantPermissive, wantCdnInfo;
  };
  // Two fields can select the sandbox: a base URL containing lower-case "sandbox", or an
  // activation URL whose host has "-stag." or "-dev.", there in any letter case. The closing dot
  // matters, so "license-stage." stays in production. An explicit permissive base loses its
  // trailing slashes, and "///" is then empty and falls back; an explicit CDN info URL is just
  // trimmed and keeps its slash.
  const Case cases[] = {
      {"defaults", "", "https://ctl.example", "", "", false, prod, cdnInfo},
      {"sandbox base", "https://markirovka.sandbox.example", "", "", "", true, sandbox,
       sandboxCdnInfo},
      {"capital Sandbox is not sandbox", "https://x.Sandbox.example", "", "", "", false, prod,
       cdnInfo},
      {"staging control endpoint", "", "https://LICENSE-STAG.vendor.example", "", "", true,
       sandbox, sandboxCdnInfo},
      {"dev control endpoint", "", "https://license-dev.vendor.example", "", "", true, sandbox,
       sandboxCdnInfo},
      {"-stag without dot", "", "https://license-stage.vendor.example", "", "", false, prod,
       cdnInfo},
      {"explicit values", "", "", " https://perm.example/// ", " https://cdn.example/info/ ",
       false, "https://perm.example", "https://cdn.example/info/"},
      {"slashes only fall back", "", "", "///", "", false, prod, cdnInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.chestnyznak.base_url = c.baseURL;
    cfg.advanced.activation_url = c.activationURL;
    cfg.chestnyznak.permissive_base_url = c.permissive;
    cfg.chestnyznak.cdn_info_url = c.cdnInfoURL;
    EXPECT_EQ(cfg.chzSandbox(), c.wantSandbox);
    EXPECT_EQ(cfg.PermissiveBaseURLOrDefault(), c.wantPermissive);
    EXPECT_EQ(cfg.CdnInfoURLOrDefault(), c.wantCdnInfo);
  }
}

TEST(Derived, CloudChzBase) {
  struct Case {
    std::string baseURL, activationURL, want;
  };
  // An explicit base wins after trimming and dropping trailing slashes. Otherwise a leading
  // "license." in the activation host becomes "api.", once: "license.license.example" gives
  // "api.license.example". A host with another first label, or with capital "LICENSE", gives an
  // empty result, not a guessed address.
  const Case cases[] = {
      {"https://chz.example///", "https://license.vendor.example", "https://chz.example"},
      {"  https://chz.example  ", "", "https://chz.example"},
      {"", "https://ctl.vendor.example", ""},
      {"", "", ""},
      {"", " https://license.vendor.example/ ", "https://api.vendor.example"},
      {"", "https://license.license.example//", "https://api.license.example"},
      {" / ", "https://LICENSE.vendor.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("base='" + c.baseURL + "' activation='" + c.activationURL + "'");
    Config cfg;
    cfg.cloud_chz.base_url = c.baseURL;
    cfg.advanced.activation_url = c.activationURL;
    EXPECT_EQ(cfg.CloudChzBaseURLOrDefault(), c.want);
  }
}

TEST(Derived, Intervals) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    int v;
    seconds catalog, ostatki, certTK;
    milliseconds onlineWait;
  };
  // Zero and negative values both select the default, which differs per setting. A positive value
  // is taken as it is, in the unit of its key: 42 means 42 seconds for the three intervals but 42
  // milliseconds for the online wait.
  const Case cases[] = {
      {0, seconds(300), seconds(1500), seconds(3600), milliseconds(1500)},
      {-5, seconds(300), seconds(1500), seconds(3600), milliseconds(1500)},
      {42, seconds(42), seconds(42), seconds(42), milliseconds(42)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    Config cfg;
    cfg.cloud_chz.catalog_poll_interval_s = c.v;
    cfg.cloud_chz.ostatki_poll_interval_s = c.v;
    cfg.chestnyznak.cert_tk_remint_interval_s = c.v;
    cfg.lmchz.online_wait_ms = c.v;
    EXPECT_EQ(cfg.CatalogPollInterval(), c.catalog);
    EXPECT_EQ(cfg.OstatkiPollInterval(), c.ostatki);
    EXPECT_EQ(cfg.CertTKRemintInterval(), c.certTK);
    EXPECT_EQ(cfg.LmchzOnlineWait(), c.onlineWait);
  }
}

TEST(Defaults, FreshRecordAndActivationOverride) {
  // Must come before builtin is read, or a value inherited from the shell would be taken for the
  // built-in one.
  testutil::UnsetEnv("VORTA_EGAIS_ACTIVATION_URL");
  const std::string builtin = DefaultActivationURL();
  ASSERT_FALSE(builtin.empty());

  Config cfg;
  applyDefaults(cfg);
  EXPECT_EQ(cfg.utm_url, "http://localhost:8080");
  EXPECT_EQ(cfg.log_level, "info");
  EXPECT_EQ(cfg.advanced.activation_url, builtin);
  EXPECT_EQ(cfg.advanced.service_url, "");
  EXPECT_EQ(cfg.advanced.reconnect_min_s, 1);
  EXPECT_EQ(cfg.advanced.reconnect_max_s, 60);
  EXPECT_EQ(cfg.advanced.heartbeat_s, 30);
  EXPECT_EQ(cfg.advanced.egais_rpm_limit, 60);
  EXPECT_EQ(cfg.advanced.egais_burst, 2);
  EXPECT_EQ(cfg.advanced.log_file_max_mb, 10);
  EXPECT_EQ(cfg.advanced.log_file_backups, 5);
  EXPECT_EQ(cfg.advanced.scrape_interval_s, 10);
  // Keys whose "0 means ..." belongs to a derived value keep their zero.
  EXPECT_EQ(cfg.cloud_chz.catalog_poll_interval_s, 0);
  EXPECT_EQ(cfg.lmchz.online_wait_ms, 0);

  // The variable is read on each call, not cached, so a change within the process shows at once
  // and reaches records filled afterwards.
  testutil::SetEnv("VORTA_EGAIS_ACTIVATION_URL", "https://license-stag.bench.example");
  EXPECT_EQ(DefaultActivationURL(), "https://license-stag.bench.example");
  Config staged;
  applyDefaults(staged);
  EXPECT_EQ(staged.advanced.activation_url, "https://license-stag.bench.example");
  // applyDefaults fills the URL just where it is empty; a configured one outranks the environment.
  Config kept;
  kept.advanced.activation_url = "https://own.example";
  applyDefaults(kept);
  EXPECT_EQ(kept.advanced.activation_url, "https://own.example");

  // An empty variable counts as unset. The checks above are EXPECTs, so a failed one still lets
  // the final cleanup run.
  testutil::SetEnv("VORTA_EGAIS_ACTIVATION_URL", "");
  EXPECT_EQ(DefaultActivationURL(), builtin);
  testutil::UnsetEnv("VORTA_EGAIS_ACTIVATION_URL");
}

TEST(Defaults, MarkingOperatorHostOverrides) {
  const char* vars[] = {"VORTA_EGAIS_CHZ_PROD_BASE", "VORTA_EGAIS_CHZ_SANDBOX_BASE", "VORTA_EGAIS_CHZ_CDN_INFO_HOST"};
  for (const char* v : vars) testutil::UnsetEnv(v);
  const std::string prod = ChzProdBase(), sandbox = ChzSandboxBase(), cdn = ChzCdnInfoHost();
  EXPECT_EQ(prod, "https://markirovka.crpt.ru");

  // The trailing slash is deliberate: the override must come back without it, or joined paths
  // would hold "//".
  testutil::SetEnv("VORTA_EGAIS_CHZ_PROD_BASE", "http://127.0.0.1:9001/");
  testutil::SetEnv("VORTA_EGAIS_CHZ_SANDBOX_BASE", "http://127.0.0.1:9002");
  testutil::SetEnv("VORTA_EGAIS_CHZ_CDN_INFO_HOST", "http://127.0.0.1:9003");
  EXPECT_EQ(ChzProdBase(), "http://127.0.0.1:9001");
  EXPECT_EQ(ChzSandboxBase(), "http://127.0.0.1:9002");
  EXPECT_EQ(ChzCdnInfoHost(), "http://127.0.0.1:9003");
  // The derived defaults of the configuration use them.
  Config cfg;
  EXPECT_EQ(cfg.PermissiveBaseURLOrDefault(), "http://127.0.0.1:9001");
  EXPECT_EQ(cfg.CdnInfoURLOrDefault(), "http://127.0.0.1:9003/api/v4/true-api/cdn/info");
  // Switching to the sandbox moves both derived URLs to port 9002, so the CDN info override on
  // 9003 no longer applies.
  cfg.chestnyznak.base_url = "https://markirovka.sandbox.example";
  EXPECT_EQ(cfg.PermissiveBaseURLOrDefault(), "http://127.0.0.1:9002");
  EXPECT_EQ(cfg.CdnInfoURLOrDefault(), "http://127.0.0.1:9002/api/v4/true-api/cdn/info");

  for (const char* v : vars) testutil::SetEnv(v, "");
  EXPECT_EQ(ChzProdBase(), prod);
  EXPECT_EQ(ChzSandboxBase(), sandbox);
  EXPECT_EQ(ChzCdnInfoHost(), cdn);
  for (const char* v : vars) testutil::UnsetEnv(v);
}

}  // namespace
}  // namespace vorta::config
