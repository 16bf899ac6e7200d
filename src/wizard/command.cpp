// The `configure` command: its options, the relay-key shortcut, the wizard and the relay mode
// that follows it.

#include <filesystem>
#include <ostream>

#include "base/atomic_file.h"
#include "base/flags.h"
#include "base/text.h"
#include "config/config.h"
#include "wizard/wizard.h"

namespace vorta::wizard {

namespace {

// Asks for the INN when the option did not give one; the answer may stay empty, also when the
// input has ended.
Result<std::string> relayINN(const Ctx& ctx, const std::string& option, Console& con) {
  std::string inn = TrimSpace(option);
  if (!inn.empty()) return inn;
  auto answer = con.ask(ctx, "\nИНН организации (для получения CertTK из облака): ");
  if (!answer) {
    if (Is(answer.error(), ErrInputEnded)) return std::string();
    return answer.error();
  }
  return *answer;
}

// A file that exists but cannot be loaded is kept beside as "<path>.bad" before a fresh
// configuration replaces it, so whatever it held can still be recovered by hand.
void keepUnreadable(const std::string& path, const Error& why, std::ostream& err) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  auto text = ReadFile(path);
  if (!text) return;
  const std::string bad = path + ".bad";
  if (WriteFileAtomic(bad, *text)) {
    err << "Файл конфигурации не читается (" << why.Message() << "); его копия сохранена как " << bad << "\n";
  }
}

}  // namespace

int Configure(const Ctx& ctx, const std::vector<std::string>& args, Console& con, std::ostream& err,
              const Options& opts) {
  FlagSet flags("configure");
  std::string path;
  bool resetUTM = false;
  bool noUTMFlag = false;
  bool relay = false;
  std::string innFlag;
  std::string relayKey;
  flags.String("config", &path, config::DefaultPath(), "path to vorta-egais.yaml");
  flags.Bool("reset-utm-url", &resetUTM, false, "re-prompt only Step 1 (УТМ)");
  flags.Bool("no-utm", &noUTMFlag, false, "пропустить поиск/проверку УТМ — настройка без EGAIS (для ЧЗ-only)");
  flags.Bool("relay", &relay, false,
             "настроить как ЧЗ-relay: без EGAIS/УТМ и без сертификата (CertTK тянется из облака)");
  flags.String("inn", &innFlag, "", "ИНН организации для ЧЗ-relay (если не указан — будет запрошен)");
  flags.String("relay-key", &relayKey, "", "установить компанейский relay-ключ (X-Relay-Key), выданный оператором");
  if (auto code = flags.Parse(args, err)) return *code;

  // --relay-key on its own stores the key and nothing else; with --relay or --no-utm it is
  // ignored.
  if (!relay && !noUTMFlag && !relayKey.empty()) return ConfigureRelayDirect(path, relayKey, con.out(), err);

  const Mode mode = resetUTM ? Mode::UTMOnly : Mode::Full;
  if (auto r = Run(ctx, path, mode, relay || noUTMFlag, con, opts); !r) {
    con.out().flush();
    err << "\nНастройка прервана: " << r.error().Message() << "\n";
    return 1;
  }
  if (!relay) return 0;

  auto inn = relayINN(ctx, innFlag, con);
  if (!inn) {
    con.out().flush();
    err << "\nНастройка прервана: " << inn.error().Message() << " — режим relay не установлен\n";
    return 1;
  }
  auto saved = config::Mutate(path, [&](config::Config& cfg) -> Result<void> {
    cfg.chestnyznak.mode = "relay";
    if (!inn->empty()) cfg.chestnyznak.inn = *inn;
    return {};
  });
  if (!saved) {
    con.out().flush();
    err << "не удалось сохранить режим relay: " << saved.error().Message() << "\n";
    return 1;
  }
  con.out() << "\n✓ Агент настроен как ЧЗ-relay. Запустите: vorta-egais run\n";
  con.out().flush();
  return 0;
}

int ConfigureRelayDirect(const std::string& configPath, const std::string& relayKey, std::ostream& out,
                         std::ostream& err) {
  config::Config cfg;
  if (auto loaded = config::Load(configPath)) {
    cfg = std::move(*loaded);
  } else {
    keepUnreadable(configPath, loaded.error(), err);
    config::applyDefaults(cfg);
  }
  cfg.chestnyznak.relay_key = relayKey;
  // The success line comes after the save, so a failed save is never reported as done.
  if (auto r = config::Save(configPath, cfg); !r) {
    err << "Не удалось сохранить конфигурацию: " << r.error().Message() << "\n";
    return 1;
  }
  out << "✓ Relay-ключ сохранён\n";
  out.flush();
  return 0;
}

}  // namespace vorta::wizard
