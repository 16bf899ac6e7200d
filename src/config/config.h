#pragma once
// The agent's configuration file: one YAML mapping, by default "vorta-egais.yaml" beside the
// executable. The record holds every secret in plain form; only the file holds the wrapped
// "enc:v1:" form. Field names are the file's keys, so `cfg.lmchz.password` is `lmchz.password`.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/tunnel_pool_entry.h"

namespace vorta::config {

// The agent's login to the vendor cloud. All five keys are written once the block is.
struct Session {
  std::string token;  // secret
  std::string connection_id;
  std::string company_id;
  std::string fsrar_id;
  std::string expires_at;  // RFC 3339

  bool operator==(const Session&) const = default;
};

// Tunnel and EGAIS tuning; always written.
struct Advanced {
  std::string service_url;     // carried, not read
  std::string activation_url;  // vendor cloud control API base
  std::vector<TunnelPoolEntry> tunnel_pool;
  int reconnect_min_s = 0;
  int reconnect_max_s = 0;
  int heartbeat_s = 0;
  int egais_rpm_limit = 0;
  int egais_burst = 0;
  int log_file_max_mb = 0;
  int log_file_backups = 0;
  int scrape_interval_s = 0;
  bool no_utm = false;

  bool operator==(const Advanced&) const = default;
};

// Marking service settings and state. `enabled` is written once the block is.
struct Chestnyznak {
  bool enabled = false;
  std::string inn;
  std::string cert_thumbprint;
  std::string cert_store;
  std::string cryptopro_dir;
  std::string base_url;
  std::string bearer;  // secret
  std::string bearer_expires_at;
  std::string last_refresh_at;
  std::string last_error;
  std::string mode;  // "full" (or empty) / "relay"
  std::string permissive_base_url;
  std::string cert_tk;  // secret
  std::string cert_tk_expires_at;
  std::string cert_tk_last_mint_at;
  int cert_tk_remint_interval_s = 0;
  std::string cdn_info_url;
  std::vector<std::string> cdn_hosts;
  std::string cdn_refreshed_at;
  std::string fiscal_drive_number;
  std::string relay_key;  // secret

  bool operator==(const Chestnyznak&) const = default;
};

// Local HTTP(S) API for point-of-sale plug-ins.
struct LocalAPI {
  std::string addr;
  std::string tls_addr;
  std::string shared_secret;  // secret
  bool allow_lan = false;

  bool operator==(const LocalAPI&) const = default;
};

// Vendor cloud marking API client.
struct CloudChz {
  std::string base_url;
  std::string auth_secret;  // secret
  std::string push_queue_dir;
  int catalog_poll_interval_s = 0;
  int ostatki_poll_interval_s = 0;

  bool operator==(const CloudChz&) const = default;
};

// Local marking module (offline checks).
struct Lmchz {
  std::string endpoint;
  bool enabled = false;
  int online_wait_ms = 0;
  std::string username;  // secret
  std::string password;  // secret

  bool operator==(const Lmchz&) const = default;
};

struct Config {
  std::string utm_url;
  std::string log_level;
  Session session;
  Advanced advanced;
  Chestnyznak chestnyznak;
  LocalAPI local_api;
  CloudChz cloud_chz;
  Lmchz lmchz;

  bool operator==(const Config&) const = default;

  // Derived values; the tables' "0 or empty means ..." rules live here and are never written.
  std::string ChzMode() const;  // "relay" or "full"
  bool chzSandbox() const;
  std::string PermissiveBaseURLOrDefault() const;
  std::string CdnInfoURLOrDefault() const;
  std::string CloudChzBaseURLOrDefault() const;  // may be empty
  bool ChzConfigured() const;
  std::string EffectiveLocalAPIAddr() const;
  std::string EffectiveLocalAPITLSAddr() const;
  std::chrono::seconds CatalogPollInterval() const;
  std::chrono::seconds OstatkiPollInterval() const;
  std::chrono::seconds CertTKRemintInterval() const;
  std::chrono::milliseconds LmchzOnlineWait() const;
};

// A setting whose value makes no sense to the agent.
struct ValueProblem {
  std::string key;       // "advanced.reconnect_min_s"
  long long value = 0;   // as read from the file
  std::string want;      // the range it must be in, as a phrase for people
  long long fallback = 0;  // what run uses instead
};

// The interval settings out of their range (advanced.reconnect_min_s, reconnect_max_s,
// heartbeat_s, scrape_interval_s: whole seconds from 1 to 86400), in that order.
std::vector<ValueProblem> CheckValues(const Config& cfg);
// Replaces each of those values by its default and gives the problems it mended.
std::vector<ValueProblem> FixValues(Config& cfg);

// Load fails with this (by identity) when the session token was protected on another computer.
extern const Error ErrCoreCredentials;

// The executable's directory joined with "vorta-egais.yaml"; the bare name when that directory
// cannot be found.
std::string DefaultPath();

// The default of `advanced.activation_url`: the environment variable VORTA_EGAIS_ACTIVATION_URL
// when set and not empty, else the built-in vendor control endpoint.
std::string DefaultActivationURL();

// The marking operator's production base, sandbox base and production CDN-info host: the
// environment variables VORTA_EGAIS_CHZ_PROD_BASE, VORTA_EGAIS_CHZ_SANDBOX_BASE and
// VORTA_EGAIS_CHZ_CDN_INFO_HOST when set and not empty (trailing "/" dropped), else the
// built-in hosts.
std::string ChzProdBase();
std::string ChzSandboxBase();
std::string ChzCdnInfoHost();

// Gives the empty keys that have a default their default (utm_url, log_level,
// advanced.activation_url and the advanced intervals and limits). Load runs it; applied to an
// empty record it gives the setup wizard's fresh configuration.
void applyDefaults(Config& cfg);

// Reads, parses, unwraps the secrets and applies the defaults. Errors: "read config <path>: ...",
// "parse config <path>: ...", ErrCoreCredentials.
Result<Config> Load(const std::string& path);

// Writes the record (secrets wrapped anew on a copy) atomically with mode 0600, creating the
// directory. On failure the old file stays as it was. When path is a symbolic link, the file it
// points to is replaced (the link stays a link).
Result<void> Save(const std::string& path, const Config& cfg);

using MutateFn = std::function<Result<void>(Config&)>;

// Load, change, save under one process-wide lock; fn's error is returned and nothing is written.
// Not re-entrant: fn must not call Mutate.
Result<void> Mutate(const std::string& path, const MutateFn& fn);

}  // namespace vorta::config
