// The last steps: the log level, the save, the Windows service and the closing summary.

#include "base/text.h"
#include "winservice/manager.h"
#include "winservice/status.h"
#include "wizard/answers.h"
#include "wizard/format.h"
#include "wizard/steps.h"

namespace vorta::wizard {

// Sets cfg_.log_level in memory only; saveAndOfferService writes it. An unrecognised answer falls
// back to info instead of repeating the question, while a failed ask, such as ended input, stops
// the run before anything is saved.
Result<void> Wizard::chooseLogLevel() {
  stepHeader("Логирование");
  out() << "Уровень детализации логов:\n"
        << "\n"
        << "  [1]  info   — обычный режим (рекомендуется)\n"
        << "  [2]  debug  — расширенная диагностика (большой объём)\n"
        << "  [3]  warn   — только предупреждения и ошибки\n"
        << "  [4]  error  — только ошибки\n"
        << "\n";
  auto answer = con_.ask(ctx_, "Выберите [1-4, по умолчанию 1]: ");
  if (!answer) return answer.error();
  auto level = parseLogLevel(*answer);
  if (!level) {
    out() << "Не распознано — оставляем info.\n";
    level = "info";
  }
  cfg_.log_level = *level;
  return {};
}

// Saves before offering the service, so that a service started here finds the finished
// configuration on disk. A failed save ends the run with neither the service question nor the
// summary.
Result<void> Wizard::saveAndOfferService() {
  // A stop request that came during the last answer must not let the file be written.
  if (auto r = stillRunning(); !r) return r;
  if (auto r = config::Save(path_, cfg_); !r) return Error::Wrap("не удалось сохранить конфигурацию", r.error());
  // Set right after the save and before the next question, because run() reads it to tell the user
  // whether an interrupted setup left a saved file.
  saved_ = true;
  stepHeader("Установка службы Windows");
  if (auto r = offerService(); !r) return r;
  summary();
  return {};
}

// A refusal, a failed install and a failed start all count as success: the configuration is
// already saved, so they only print what to do by hand. Errors from the question go up, except the
// end of the input, which is treated as a refusal.
Result<void> Wizard::offerService() {
  winservice::Manager& service = opts_.service != nullptr ? *opts_.service : winservice::PlatformManager();
  const std::string exe = exeName();
  out() << "Агент может работать как служба Windows — запускаться автоматически\n"
        << "при старте компьютера и перезапускаться после сбоев.\n"
        << "\n"
        << "Для установки службы нужны права администратора.\n"
        << "\n";
  auto yes = con_.askYesNo(ctx_, "Установить и запустить службу сейчас? [Y/n] ");
  // The configuration is saved by now: with no answer left, nothing is installed.
  if (!yes && !Is(yes.error(), ErrInputEnded)) return yes.error();
  // The missing answer is tested first, since *yes may be read only when there is a value.
  if (!yes || !*yes) {
    out() << "\n"
          << "Служба не установлена. Чтобы установить позже:\n"
          << "    " << exe << " service install\n"
          << "\n"
          << "Или запустите агент в текущей сессии (без службы):\n"
          << "    " << exe << " run\n";
    return {};
  }

  if (auto r = service.Install("", ""); !r) {
    // Where services do not exist, advice about administrator rights would not help, so the step
    // ends quietly and the summary still follows.
    if (Is(r.error(), winservice::ErrWindowsOnly)) return {};
    out() << "\n"
          << "[✗]  Не удалось установить службу: " << r.error().Message() << "\n"
          << "\n"
          << "Если запущено НЕ от имени администратора — закройте окно,\n"
          << "откройте 'Командная строка' с правами администратора и выполните:\n"
          << "\n"
          << "    " << exe << " service install\n"
          << "\n";
    return {};
  }
  out() << "[✓] Служба " << winservice::kServiceName << " установлена.\n";
  // The service stays installed when the start fails, so the hint names `service start` and not
  // `service install`.
  if (auto r = service.Start(); !r) {
    out() << "[✗] Не удалось запустить службу: " << r.error().Message() << "\n"
          << "    Запустите вручную: " << exe << " service start\n";
    return {};
  }
  out() << "[✓] Служба запущена. Лог-файл: " << service.LogPath() << "\n";
  return {};
}

// Printed after each outcome that offerService reports as success, including a declined or failed
// installation. The final flush matters because no question follows that would push the text out.
void Wizard::summary() {
  header(out(), "Настройка завершена ✓");
  out() << "\n"
        << "Полезные команды:\n"
        << "\n"
        << "  vorta-egais.exe validate                         Проверить состояние\n"
        << "  vorta-egais.exe configure --reset-utm-url        Если изменился порт УТМ\n"
        << "  vorta-egais.exe service status                   Состояние службы Windows\n"
        << "  vorta-egais.exe service stop / start             Управление службой\n"
        << "\n"
        << "Файл конфигурации: " << path_ << "\n"
        << "\n";
  out().flush();
}

}  // namespace vorta::wizard
