#include "chz/config_io.h"

namespace vorta::chz {

PersistFunc NewBearerWriter(std::string configPath, std::shared_ptr<const transport::Logger> logger) {
  return [configPath = std::move(configPath), logger = std::move(logger)](const Snapshot& s) -> Result<void> {
    auto saved = config::Mutate(configPath, [&s](config::Config& cfg) -> Result<void> {
      auto& c = cfg.chestnyznak;
      c.bearer = s.Bearer;
      c.bearer_expires_at = s.BearerExpiresAt == SysTime{} ? std::string() : FormatRFC3339(s.BearerExpiresAt);
      if (s.LastRefreshAt != SysTime{}) c.last_refresh_at = FormatRFC3339(s.LastRefreshAt);
      c.last_error = s.LastError;
      return {};
    });
    if (!saved && logger) logger->Warn("чз: persist save failed", "err", saved.error());
    return saved;
  };
}

ConfigProvider ChestnyznakFromFile(std::string configPath) {
  return [configPath = std::move(configPath)]() -> std::optional<config::Chestnyznak> {
    auto cfg = config::Load(configPath);
    if (!cfg) return std::nullopt;
    return cfg->chestnyznak;
  };
}

}  // namespace vorta::chz
