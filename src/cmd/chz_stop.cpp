// `stop chz`: switch the marking service off and forget the bearer; the certificate settings
// stay unless --purge is given.

#include <iostream>

#include "base/flags.h"
#include "cmd/chz_console.h"
#include "cmd/commands.h"
#include "config/config.h"

namespace vorta::cmd {

// Loads the whole configuration, changes the marking section in memory and writes everything back,
// so the other sections go through the same load and save.
int CmdStopChz(const Ctx&, const Args& args) {
  FlagSet flags("stop chz");
  std::string configPath;
  bool purge = false;
  flags.String("config", &configPath, config::DefaultPath(), "путь к vorta-egais.yaml");
  flags.Bool("purge", &purge, false, "удалить также ИНН и thumbprint (по умолчанию они сохраняются)");
  if (auto code = flags.Parse(args)) return *code;

  auto cfg = config::Load(configPath);
  if (!cfg) return chzConfigMissing(configPath, false);
  auto& c = cfg->chestnyznak;
  c.enabled = false;
  // The expiry and refresh fields go together with the token: `status chz` decides by
  // bearer_expires_at whether a bearer exists and would otherwise go on reporting the erased one.
  c.bearer.clear();
  c.bearer_expires_at.clear();
  c.last_refresh_at.clear();
  c.last_error.clear();
  if (purge) {
    c.inn.clear();
    c.cert_thumbprint.clear();
    c.base_url.clear();
  }
  // Success is announced only after the save; if it fails, the changes exist only in cfg and the
  // command returns 1.
  if (auto saved = config::Save(configPath, *cfg); !saved) {
    printLabel(std::cerr, "Не удалось сохранить конфигурацию:", saved.error().Message());
    return 1;
  }
  std::cout << "✓ Служба «Честный знак» отключена. Локальный bearer удалён.\n";
  if (!purge && !c.cert_thumbprint.empty()) {
    std::cout << "  ИНН и thumbprint сохранены — для повторной активации достаточно 'vorta-egais start chz'.\n";
  }
  return 0;
}

}  // namespace vorta::cmd
