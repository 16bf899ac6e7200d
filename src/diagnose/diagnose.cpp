/*
 * Runs the checks one after another and writes each result to the report as soon as it is known.
 * Settings out of range and a UTM that does not answer do not stop the run; they are held as flags
 * that decide the exit code at the end. A configuration that cannot be loaded, an empty tunnel
 * pool and a failed trial connection each end it at once.
 */
#include "diagnose/diagnose.h"

#include <ostream>

#include "config/config.h"
#include "transport/tunnel.h"
#include "utm/client.h"

namespace vorta::diagnose {

namespace {

// The UTM section; true when the UTM answered.
bool checkUTM(const Ctx& ctx, const config::Config& cfg, std::ostream& out, const Options& opts) {
  out << "УТМ (" << cfg.utm_url << ")\n";
  // The client gets the address without trailing slashes, while the heading above shows it as
  // configured.
  const utm::Client client = utm::NewClient(utm::TrimTrailingSlashes(cfg.utm_url), opts.utmHTTPTimeout);
  const auto started = Clock::now();
  auto version = client.Reachable(ctx);
  // Taken right after the call, before any printing, so it covers the request alone.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (version) {
    printGreen(out, "Доступен", "");
    printGreen(out, "Версия", *version);
    printGreen(out, "Время отклика", std::to_string(elapsed.count()) + " ms");
  } else {
    printRed(out, "Доступен", "");
    if (!version.error().Message().empty()) out << "    → " << version.error().Message() << "\n";
  }
  out << "\n";
  return version.has_value();
}

// Settings whose values make no sense; printed only when there are any. True when none.
bool checkValues(const config::Config& cfg, std::ostream& out) {
  // CheckValues only reports. FixValues would change the settings, and the report would no longer
  // match the file.
  const auto problems = config::CheckValues(cfg);
  if (problems.empty()) return true;
  out << "Конфигурация\n";
  for (const auto& p : problems) {
    printRed(out, p.key,
             std::to_string(p.value) + " — нужно " + p.want + "; агент возьмёт " + std::to_string(p.fallback));
  }
  out << "\n";
  return false;
}

}  // namespace

int Run(const Ctx& ctx, const std::string& configPath, std::ostream& out, std::ostream& err,
        const Options& opts) {
  auto loaded = config::Load(configPath);
  if (!loaded) {
    err << "Файл конфигурации не найден или повреждён: " << configPath << "\n"
        << "Запустите 'vorta-egais configure' для первичной настройки.\n";
    return 2;
  }
  const config::Config& cfg = *loaded;
  const bool valuesOK = checkValues(cfg, out);

  // Checked whatever the UTM mode says: the report is about what answers.
  const bool utmOK = checkUTM(ctx, cfg, out, opts);

  if (cfg.advanced.tunnel_pool.empty()) {
    out << "Облако VORTA\n";
    printRed(out, "Пул туннелей", "не заполнен — запустите 'vorta-egais configure'");
    out << "\nКод выхода: 1\n";
    return 1;
  }

  // Only the first entry, exactly as stored: the report shows what the file says.
  const std::string& url = cfg.advanced.tunnel_pool.front().url;
  const std::string host = displayHost(url);
  out << "Облако VORTA (" << host << ")\n";
  // The probe can take as long as its timeout, so the heading is pushed out first.
  out.flush();
  const auto probe = transport::Probe(ctx, url, cfg.session.token, opts.probeTimeout, opts.dial);
  if (!probe.ok) {
    printRed(out, "Достижимо", "");
    out << "\n"
        << "Не удалось подключиться к " << host << ":443.\n"
        << "Проверьте интернет-соединение и настройки брандмауэра.\n";
    std::string details = probe.errText;
    // A status of 0 means there is no HTTP status to show. With 403 and the text "denied" the line
    // reads "HTTP 403: denied"; without a text it is just "HTTP 403".
    if (probe.status != 0) details = "HTTP " + std::to_string(probe.status) + (details.empty() ? "" : ": " + details);
    if (!details.empty()) out << "Подробности: " << details << "\n";
    out << "\n"
        << "Дальнейшие проверки пропущены.\n"
        << "\n"
        << "Код выхода: 1\n";
    return 1;
  }
  printGreen(out, "Достижимо", "");
  printGreen(out, "WSS-туннель установлен", "сессия проверки");
  out << "\n"
      << "Состояние агента\n";
  printNeutral(out, "Файл конфигурации", configPath);
  printNeutral(out, "Уровень логирования", cfg.log_level);
  out << "\n";

  // The trial connection has succeeded by this point, so only the two earlier results remain to be
  // weighed.
  if (utmOK && valuesOK) {
    out << "Агент в полном порядке.\n";
    return 0;
  }
  out << "Код выхода: 1\n";
  return 1;
}

}  // namespace vorta::diagnose
