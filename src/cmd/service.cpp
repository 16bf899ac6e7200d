/*
 * Carries out the service subcommands. RunService picks a handler by the first argument; the
 * handler makes its call on the Manager, writes success to out and failure to err, and returns the
 * exit code. A failed Manager call gives 1; a missing or unknown subcommand and a configuration
 * that install refuses give 2. ErrWindowsOnly also gives 2, except when install meets it while
 * starting a service it has just installed.
 */
#include "cmd/service.h"

#include <iostream>

#include "base/flags.h"
#include "config/config.h"
#include "winservice/manager.h"

namespace vorta::cmd {

namespace {

using winservice::ErrWindowsOnly;
using winservice::Manager;
using winservice::Status;

constexpr const char* kUsage = "Использование: vorta-egais service {install|uninstall|start|stop|status}";
constexpr const char* kAvailable = "Доступно: install | uninstall | start | stop | status";
constexpr const char* kWindowsOnly = "Управление службой поддерживается только на Windows.";
constexpr const char* kAdminHint = "Подсказка: запустите 'Командная строка' от имени администратора.";

int windowsOnly(std::ostream& err) {
  err << kWindowsOnly << "\n";
  return 2;
}

int install(const Args& args, Manager& m, std::ostream& out, std::ostream& err) {
  std::string path;
  FlagSet flags("service install");
  flags.String("config", &path, config::DefaultPath(), "путь к vorta-egais.yaml");
  // A value from Parse ends the command with that exit code, before the configuration is read.
  if (auto code = flags.Parse(args, err)) return *code;

  // The configuration is only checked here: the installed service always runs "run" with the
  // default configuration beside the executable.
  auto cfg = config::Load(path);
  if (!cfg) {
    // Load returns this error by identity when the token was protected on another computer.
    // Configuring again cures that, so it gets its own hint; read and parse failures share the
    // message below.
    if (Is(cfg.error(), config::ErrCoreCredentials)) {
      err << "Агент нужно заново настроить на этом компьютере: запустите 'vorta-egais configure'.\n";
    } else {
      err << "Файл конфигурации не найден или повреждён — " << path << "\n";
      err << "Сначала выполните 'vorta-egais configure'.\n";
    }
    return 2;
  }
  // A file can load correctly and still hold no session, so the token is checked separately.
  if (cfg->session.token.empty()) {
    err << "Агент ещё не настроен: сначала выполните 'vorta-egais configure'.\n";
    return 2;
  }

  // Comes after both configuration checks, so a refused configuration leaves no service
  // registered.
  if (auto r = m.Install("", ""); r.has_error()) {
    if (Is(r.error(), ErrWindowsOnly)) {
      err << "Установка службы поддерживается только на Windows.\n";
      return 2;
    }
    err << "Не удалось установить службу: " << r.error().Message() << "\n" << kAdminHint << "\n";
    return 1;
  }
  out << "✓ Служба " << winservice::kServiceName << " установлена.\n";

  // A failed start does not undo the installation: the service stays registered, which is why the
  // message points to "service start" and not to another install.
  if (auto r = m.Start(); r.has_error()) {
    if (Is(r.error(), ErrWindowsOnly)) return 0;
    err << "Не удалось запустить службу: " << r.error().Message() << "\n";
    err << "Запустите вручную: vorta-egais service start\n";
    return 1;
  }
  out << "✓ Служба запущена.\n";
  out << "Лог-файл: " << m.LogPath() << "\n";
  return 0;
}

int uninstall(Manager& m, std::ostream& out, std::ostream& err) {
  auto r = m.Uninstall();
  if (!r.has_error()) {
    out << "✓ Служба " << winservice::kServiceName << " удалена.\n";
    return 0;
  }
  if (Is(r.error(), ErrWindowsOnly)) return windowsOnly(err);
  err << "Не удалось удалить службу: " << r.error().Message() << "\n" << kAdminHint << "\n";
  return 1;
}

int start(Manager& m, std::ostream& out, std::ostream& err) {
  auto r = m.Start();
  if (!r.has_error()) {
    out << "✓ Служба запущена.\n";
    return 0;
  }
  if (Is(r.error(), ErrWindowsOnly)) return windowsOnly(err);
  err << "Не удалось запустить службу: " << r.error().Message() << "\n";
  return 1;
}

int stop(Manager& m, std::ostream& out, std::ostream& err) {
  auto r = m.Stop();
  if (!r.has_error()) {
    out << "✓ Служба остановлена.\n";
    return 0;
  }
  if (Is(r.error(), ErrWindowsOnly)) return windowsOnly(err);
  err << "Не удалось остановить службу: " << r.error().Message() << "\n";
  return 1;
}

// Exit code 0 means that the state could be read, not that the service is running: a stopped
// service also gives 0, so a script has to look at the text.
int status(Manager& m, std::ostream& out, std::ostream& err) {
  auto st = m.CurrentStatus();
  if (st.has_error()) {
    if (Is(st.error(), ErrWindowsOnly)) return windowsOnly(err);
    err << "Не удалось определить состояние: " << st.error().Message() << "\n";
    return 1;
  }
  out << "Служба " << winservice::kServiceName << ": " << winservice::String(*st) << "\n";
  // A service that exists has a log file worth pointing at.
  if (*st == Status::Stopped || *st == Status::Running || *st == Status::Paused) {
    out << "Лог-файл: " << m.LogPath() << "\n";
  }
  return 0;
}

}  // namespace

int RunService(const Args& args, Manager& m, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage << "\n";
    return 2;
  }
  const std::string& sub = args[0];
  // Drops the subcommand word so that the flag parser sees only what follows it: three arguments
  // become two. The other handlers take no arguments, so extra words after them are ignored.
  if (sub == "install") return install(Args(args.begin() + 1, args.end()), m, out, err);
  if (sub == "uninstall") return uninstall(m, out, err);
  if (sub == "start") return start(m, out, err);
  if (sub == "stop") return stop(m, out, err);
  if (sub == "status") return status(m, out, err);
  err << "Неизвестная подкоманда: " << sub << "\n";
  err << kAvailable << "\n";
  return 2;
}

// The context is unused, so a stop request does not reach a Manager call in progress.
int CmdService(const Ctx&, const Args& args) {
  return RunService(args, winservice::PlatformManager(), std::cout, std::cerr);
}

}  // namespace vorta::cmd
