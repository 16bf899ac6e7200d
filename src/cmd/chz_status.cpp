// `status chz`: what the configuration file says of the marking service. It reads the file only:
// neither the running agent nor the True API is asked.

#include <cmath>
#include <iostream>

#include "base/flags.h"
#include "base/timefmt.h"
#include "cmd/chz_console.h"
#include "cmd/commands.h"
#include "config/config.h"

namespace vorta::cmd {

namespace {

// The time left until expiry, rounded to the nearest minute (halves away from zero).
std::string timeLeft(SysTime expiry, SysTime now) {
  using namespace std::chrono;
  // The difference turns negative once the expiry has passed, and nothing below clamps it, so an
  // expired bearer shows a negative remainder.
  const auto left = duration_cast<nanoseconds>(expiry - now);
  // Dividing as long double keeps the fraction that llround needs; integer division would cut it
  // off. 90 s left gives 1.5 and becomes 2 minutes, 89 s gives about 1.48 and becomes 1.
  const auto minutes = std::llround(static_cast<long double>(left.count()) / duration_cast<nanoseconds>(1min).count());
  return FormatDuration(duration_cast<nanoseconds>(std::chrono::minutes(minutes)));
}

// Judges the bearer by its stored expiry alone: empty counts as absent, and the token itself is
// never looked at here.
void printBearer(std::ostream& out, const std::string& expiresAt) {
  if (expiresAt.empty()) {
    out << "  Bearer:               отсутствует — ожидается фоновое обновление\n";
    return;
  }
  auto expiry = ParseRFC3339(expiresAt);
  // An expiry that does not parse is shown as it was stored, without a remaining time, so a
  // damaged value stays visible to the operator.
  if (!expiry) {
    printLabel(out, "  Bearer действителен: ", expiresAt);
    return;
  }
  out << "  Bearer действителен:  " << FormatRFC3339(*expiry) << " (осталось "
      << timeLeft(*expiry, std::chrono::system_clock::now()) << ")\n";
}

}  // namespace

int CmdStatusChz(const Ctx&, const Args& args) {
  FlagSet flags("status chz");
  std::string configPath;
  flags.String("config", &configPath, config::DefaultPath(), "путь к vorta-egais.yaml");
  // A value from Parse is an exit code that ends the command here, before the configuration is
  // read.
  if (auto code = flags.Parse(args)) return *code;

  auto cfg = config::Load(configPath);
  if (!cfg) return chzConfigMissing(configPath, false);
  const auto& c = cfg->chestnyznak;
  std::ostream& out = std::cout;
  if (c.enabled) {
    out << "Служба «Честный знак»: включена\n";
    printLabel(out, "  ИНН:                 ", c.inn);
    printLabel(out, "  Thumbprint:          ", c.cert_thumbprint);
    printLabel(out, "  Контур:              ", c.base_url);
    printBearer(out, c.bearer_expires_at);
    if (!c.last_refresh_at.empty()) printLabel(out, "  Последнее обновление:", c.last_refresh_at);
    if (!c.last_error.empty()) printLabel(out, "  Последняя ошибка:    ", c.last_error);
    return 0;
  }
  out << "Служба «Честный знак»: выключена\n";
  // Values left over from an earlier activation are listed only when present; after `stop chz
  // --purge` both lines disappear.
  if (!c.cert_thumbprint.empty()) printLabel(out, "  Сохранён thumbprint:", c.cert_thumbprint);
  if (!c.inn.empty()) printLabel(out, "  Сохранён ИНН:       ", c.inn);
  out << "  Для включения: vorta-egais start chz\n";
  return 0;
}

}  // namespace vorta::cmd
