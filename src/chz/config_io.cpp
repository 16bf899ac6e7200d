/*
 * Links the marking service's state to the chestnyznak block of the configuration file. The two
 * writers turn a snapshot into an edit of that block and set separate fields of it, one the
 * bearer's and the other the CertTK's and CDN hosts'. The readers go the other way, from a loaded
 * configuration or from the file itself. The returned functions own their path and logger, so they
 * can outlive the code that made them.
 */
#include "chz/config_io.h"

namespace vorta::chz {

PersistFunc NewBearerWriter(std::string configPath, std::shared_ptr<const transport::Logger> logger) {
  return [configPath = std::move(configPath), logger = std::move(logger)](const Snapshot& s) -> Result<void> {
    // The edit borrows s by reference, so it has to run before this call returns.
    auto saved = config::Mutate(configPath, [&s](config::Config& cfg) -> Result<void> {
      auto& c = cfg.chestnyznak;
      c.bearer = s.Bearer;
      c.bearer_expires_at = FormatTimeOrEmpty(s.BearerExpiresAt);
      // An unset time keeps the stored value, while an unset expiry above is written as an empty
      // string.
      if (s.LastRefreshAt != SysTime{}) c.last_refresh_at = FormatRFC3339(s.LastRefreshAt);
      c.last_error = s.LastError;
      return {};
    });
    if (!saved && logger) logger->Warn("чз: persist save failed", "err", saved.error());
    return saved;
  };
}

MarkingPersistFunc NewMarkingWriter(std::string configPath, std::shared_ptr<const transport::Logger> logger) {
  return [configPath = std::move(configPath), logger = std::move(logger)](const MarkingSnapshot& s) -> Result<void> {
    auto saved = config::Mutate(configPath, [&s](config::Config& cfg) -> Result<void> {
      auto& c = cfg.chestnyznak;
      c.cert_tk = s.CertTK;
      c.cert_tk_expires_at = FormatTimeOrEmpty(s.CertTKExpiresAt);
      c.cert_tk_last_mint_at = FormatTimeOrEmpty(s.CertTKLastMintAt);
      c.cdn_refreshed_at = FormatTimeOrEmpty(s.CdnRefreshedAt);
      // An empty list in the snapshot keeps the hosts already in the file.
      if (!s.CdnHosts.empty()) c.cdn_hosts = s.CdnHosts;
      return {};
    });
    if (!saved && logger) logger->Warn("чз: persist marking save failed", "err", saved.error());
    return saved;
  };
}

MarkingConfig MarkingConfigFrom(const config::Config& cfg) {
  const auto& c = cfg.chestnyznak;
  // The values are matched to members by position, and several neighbours share a type, so a
  // swapped pair would still compile.
  return MarkingConfig{cfg.ChzMode(),
                       cfg.PermissiveBaseURLOrDefault(),
                       c.fiscal_drive_number,
                       c.cert_tk,
                       ParseTimeOrZero(c.cert_tk_expires_at),
                       ParseTimeOrZero(c.cert_tk_last_mint_at),
                       c.cdn_hosts,
                       ParseTimeOrZero(c.cdn_refreshed_at)};
}

ConfigProvider ChestnyznakFromFile(std::string configPath) {
  return [configPath = std::move(configPath)]() -> std::optional<config::Chestnyznak> {
    auto cfg = config::Load(configPath);
    // The reason for a failed load is dropped here; the caller sees only that there is no block.
    if (!cfg) return std::nullopt;
    return cfg->chestnyznak;
  };
}

}  // namespace vorta::chz
