// Built-in hosts and the defaults that Load gives to empty keys.

#include <cstdlib>

#include "build_settings.h"
#include "config/internal.h"

namespace vorta::config {

namespace {

// The environment variable when set and not empty, else the built-in value. Lets a test bench
// or a staging install point the agent at other hosts without a rebuild.
std::string envOr(const char* name, const char* builtin) {
  const char* env = std::getenv(name);
  if (env != nullptr && *env != '\0') return env;
  return builtin;
}

// A host override without the trailing "/" that a person may type.
std::string hostOr(const char* name, const char* builtin) {
  std::string v = envOr(name, builtin);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? builtin : v;
}

}  // namespace

std::string ChzProdBase() { return hostOr("VORTA_EGAIS_CHZ_PROD_BASE", VORTA_CHZ_PROD_BASE_TEXT); }
std::string ChzSandboxBase() { return hostOr("VORTA_EGAIS_CHZ_SANDBOX_BASE", VORTA_CHZ_SANDBOX_BASE_TEXT); }
std::string ChzCdnInfoHost() { return hostOr("VORTA_EGAIS_CHZ_CDN_INFO_HOST", VORTA_CHZ_CDN_INFO_HOST_TEXT); }

std::string DefaultActivationURL() {
  return envOr("VORTA_EGAIS_ACTIVATION_URL", VORTA_DEFAULT_ACTIVATION_URL_TEXT);
}

namespace {

void defaultString(std::string& v, const std::string& def) {
  if (v.empty()) v = def;
}
void defaultInt(int& v, int def) {
  if (v == 0) v = def;
}

}  // namespace

void applyDefaults(Config& cfg) {
  defaultString(cfg.utm_url, "http://localhost:8080");
  defaultString(cfg.log_level, "info");
  Advanced& a = cfg.advanced;
  // advanced.service_url has an empty default: nothing to do.
  defaultString(a.activation_url, DefaultActivationURL());
  defaultInt(a.reconnect_min_s, 1);
  defaultInt(a.reconnect_max_s, 60);
  defaultInt(a.heartbeat_s, 30);
  defaultInt(a.egais_rpm_limit, 60);
  defaultInt(a.egais_burst, 2);
  defaultInt(a.log_file_max_mb, 10);
  defaultInt(a.log_file_backups, 5);
  defaultInt(a.scrape_interval_s, 10);
}

}  // namespace vorta::config
