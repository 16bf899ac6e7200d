/*
 * Turns the first argument into a call of one command function and hands that function's result
 * back as the exit code. The words start, stop and status take one more routing step, which
 * accepts only chz as the second word. Each step strips the word it has used, so a command sees
 * just its own arguments. Help and version are answered here, and an unknown word gets the usage
 * text and code 2. No state is kept between calls; the context and the streams are passed in.
 */
#include "cmd/dispatch.h"

#include <iostream>

#include "cmd/commands.h"
#include "cmd/version.h"

namespace vorta::cmd {

namespace {

// Column of the descriptions: two spaces, then the command padded to this width.
constexpr size_t kCommandWidth = 51;

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. The Cyrillic
// "чз" takes 4 bytes and counts as 2, so padding follows characters, not bytes.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

void usageLine(std::ostream& err, const std::string& command, const std::string& text) {
  err << "  " << command;
  size_t w = codePoints(command);
  // "vorta-egais run" has 15 characters and gets 36 spaces. The check also keeps the unsigned
  // subtraction from wrapping around for a longer command.
  if (w < kCommandWidth) {
    err << std::string(kCommandWidth - w, ' ');
  } else {
    // A command that fills the column, such as the 60-character `start chz` line, is still kept
    // apart from its description by three spaces.
    err << "   ";
  }
  err << text << "\n";
}

using Sub = int (*)(const Ctx&, const Args&);

// Passes on what follows "chz": for `start chz --inn 5` args holds chz, --inn, 5 and the command
// receives --inn, 5. A missing or different word returns 2 without calling the command.
int routeChz(const Ctx& ctx, const Args& args, const char* usage, Sub chz, std::ostream& err) {
  if (args.empty()) {
    err << usage << "\n";
    return 2;
  }
  if (args[0] == "chz") return chz(ctx, Args(args.begin() + 1, args.end()));
  err << "Неизвестная подкоманда: " << args[0] << "\n";
  err << "Доступно: chz\n";
  return 2;
}

}  // namespace

// Clang defines __GNUC__ as well, so its own macro has to be tested first. The version macros are
// string literals and join the prefix at compile time.
std::string RuntimeVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "c++";
#endif
}

void PrintUsage(std::ostream& err) {
  err << "Использование:\n";
  usageLine(err, "vorta-egais run", "По умолчанию. Подключиться к облаку и работать.");
  usageLine(err, "vorta-egais configure", "Мастер первичной настройки.");
  usageLine(err, "vorta-egais configure --reset-utm-url", "Перенастроить только адрес УТМ.");
  usageLine(err, "vorta-egais configure --no-utm", "Настроить без EGAIS/УТМ (для ЧЗ-only).");
  usageLine(err, "vorta-egais configure --relay [--inn N]",
            "Настроить как ЧЗ-relay (без EGAIS и сертификата).");
  usageLine(err, "vorta-egais configure --relay-key KEY",
            "Установить компанейский relay-ключ из консоли оператора.");
  usageLine(err, "vorta-egais validate", "Проверка состояния (только чтение).");
  usageLine(err, "vorta-egais detect [--port N]", "Поиск УТМ на стандартных портах.");
  usageLine(err, "vorta-egais version", "Версия.");
  err << "\n";
  err << "Управление службой Windows (от имени администратора):\n";
  usageLine(err, "vorta-egais service install", "Установить агент как службу Windows.");
  usageLine(err, "vorta-egais service uninstall", "Удалить службу.");
  usageLine(err, "vorta-egais service start", "Запустить службу.");
  usageLine(err, "vorta-egais service stop", "Остановить службу.");
  usageLine(err, "vorta-egais service status", "Показать состояние службы.");
  err << "\n";
  err << "Честный знак (ЧЗ — ГИС МТ):\n";
  usageLine(err, "vorta-egais start chz [--sandbox] [--inn N] [--thumbprint H]",
            "Активировать подписание True API.");
  usageLine(err, "vorta-egais stop chz", "Отключить и стереть локальный bearer.");
  usageLine(err, "vorta-egais status chz", "Показать состояние службы ЧЗ.");
  err << "\n";
  err << "Общие параметры:\n";
  usageLine(err, "--config PATH", "Альтернативный путь к файлу конфигурации.");
}

int CmdVersion(std::ostream& out) {
  out << "vorta-egais " << AgentVersion() << "\n";
  out << "Среда выполнения:  " << RuntimeVersion() << " " << OSName() << "/" << ArchName() << "\n";
  return 0;
}

int Dispatch(const Ctx& ctx, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err) {
  // The conditional yields a temporary string in both cases, and binding it to the const reference
  // keeps it alive until the function returns.
  const std::string& command = args.empty() ? std::string("run") : args[0];
  // An empty list is handled apart because begin() + 1 would be invalid on it.
  Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  if (command == "run") return CmdRun(ctx, rest);
  if (command == "configure") return CmdConfigure(ctx, rest);
  if (command == "validate") return CmdValidate(ctx, rest);
  if (command == "detect") return CmdDetect(ctx, rest);
  if (command == "service") return CmdService(ctx, rest);
  if (command == "start") {
    return routeChz(ctx, rest, "Использование: vorta-egais start chz [--sandbox] [--inn N] [--thumbprint H]",
                    CmdStartChz, err);
  }
  if (command == "stop") return routeChz(ctx, rest, "Использование: vorta-egais stop chz", CmdStopChz, err);
  if (command == "status") {
    return routeChz(ctx, rest, "Использование: vorta-egais status chz", CmdStatusChz, err);
  }
  // Requested help goes to the same stream as the usage text after an error; only the exit code
  // differs, 0 here and 2 below.
  if (command == "-h" || command == "--help" || command == "help") {
    PrintUsage(err);
    return 0;
  }
  if (command == "-v" || command == "--version" || command == "version") return CmdVersion(out);
  err << "Неизвестная команда: " << command << "\n\n";
  PrintUsage(err);
  return 2;
}

}  // namespace vorta::cmd
