// Step "Поиск УТМ": the standard ports, the choice among what answered, or an address typed in.

#include <algorithm>

#include "base/text.h"
#include "utm/detect.h"
#include "wizard/answers.h"
#include "wizard/format.h"
#include "wizard/steps.h"

namespace vorta::wizard {

namespace {

constexpr const char* kDefaultUTMURL = "http://localhost:8080";

}  // namespace

// Leaves the chosen address in cfg_.utm_url. With no port answering, the address is typed in; a
// single hit is offered as a yes/no question, and refusing it also leads to manualEntry; several
// hits go to chooseFound.
Result<void> Wizard::searchUTM() {
  stepHeader("Поиск УТМ");
  // Assigned in both directions, so a run without the option also clears a flag that came from a
  // loaded configuration.
  cfg_.advanced.no_utm = noUTM_;
  if (noUTM_) {
    // An address already in the configuration is kept, and only a blank one gets the default.
    if (TrimSpace(cfg_.utm_url).empty()) cfg_.utm_url = kDefaultUTMURL;
    out() << "Пропущено (--no-utm): настройка без EGAIS/УТМ.\n";
    out() << "Адрес УТМ: " << cfg_.utm_url << " (не проверяется).\n";
    return {};
  }

  out() << "Ищем УТМ на стандартных портах...\n\n";
  // No question comes before the probing, so without this flush the user might see nothing while
  // the ports are tried.
  out().flush();
  const auto results = utm::Detect(ctx_, {}, opts_.probeTimeout,
                                   opts_.utmPorts.empty() ? utm::StandardPorts() : opts_.utmPorts);
  // Checked before the results are used, so that a search cut short by a stop request is not taken
  // for one that found nothing.
  if (auto r = stillRunning(); !r) return r;
  std::vector<std::string> urls;
  // Runs parallel to urls: both grow together, so one index names an address and its version.
  std::vector<std::string> versions;
  for (const auto& p : results) {
    out() << "  " << (p.Found ? "[✓]" : "[ ]") << "  " << PadRight(p.URL, 30) << " " << p.Note;
    if (p.Found) out() << "  (v" << p.Version << ")";
    out() << "\n";
    if (p.Found) {
      urls.push_back(p.URL);
      versions.push_back(p.Version);
    }
  }
  out() << "\n";

  if (urls.empty()) return manualEntry();
  if (urls.size() == 1) {
    out() << "УТМ обнаружен по адресу " << urls[0] << ".\n";
    auto yes = con_.askYesNo(ctx_, "Использовать его? [Y/n] ");
    if (!yes) return yes.error();
    if (!*yes) return manualEntry();
    cfg_.utm_url = urls[0];
    return {};
  }
  return chooseFound(urls, versions);
}

// Needs urls and versions of equal length. The question repeats until a listed number is given;
// only an error from ask, such as ended input or a stop request, leaves the loop without a choice.
Result<void> Wizard::chooseFound(const std::vector<std::string>& urls, const std::vector<std::string>& versions) {
  const int count = static_cast<int>(urls.size());
  out() << "Обнаружено несколько УТМ:\n\n";
  for (int i = 0; i < count; ++i) {
    out() << "  [" << i + 1 << "]  " << PadRight(urls[i], 25) << " v" << versions[i] << "\n";
  }
  out() << "\n";
  const std::string prompt = "Выберите номер УТМ для подключения [1-" + std::to_string(count) + "]: ";
  for (;;) {
    auto answer = con_.ask(ctx_, prompt);
    if (!answer) return answer.error();
    if (auto n = parseChoice(*answer, count)) {
      // The list is numbered from 1 and the vector from 0: answer 2 takes urls[1].
      cfg_.utm_url = urls[*n - 1];
      return {};
    }
    out() << "Неверный номер. Попробуйте ещё раз.\n";
  }
}

// Repeats until an address is verified or the user accepts an unverified one. Empty text and a
// wrong scheme are turned down before any network call, and answering no to the last question
// starts over with a new address.
Result<void> Wizard::manualEntry() {
  out() << "[✗]  УТМ не найден на стандартных портах.\n"
        << "\n"
        << "Возможные причины:\n"
        << "  • Служба УТМ не запущена\n"
        << "  • Используется нестандартный порт\n"
        << "  • УТМ слушает не на localhost (нестандартная конфигурация)\n"
        << "\n";
  for (;;) {
    out() << "Введите URL УТМ вручную (например, http://localhost:8090)\n";
    auto answer = con_.ask(ctx_, "или нажмите Ctrl-C для отмены: ");
    if (!answer) return answer.error();
    const std::string& url = *answer;
    if (url.empty()) {
      out() << "URL не может быть пустым.\n";
      continue;
    }
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      out() << "URL должен начинаться с http:// или https://\n";
      continue;
    }
    auto version = utm::Verify(ctx_, url, opts_.verifyTimeout);
    // Has to come before version is looked at: a check ended by a stop request would otherwise be
    // reported as an address that does not answer.
    if (auto r = stillRunning(); !r) return r;
    if (version) {
      out() << "УТМ найден (v" << *version << ").\n";
      cfg_.utm_url = url;
      return {};
    }
    if (Is(version.error(), utm::ErrNotUTM)) {
      out() << "По адресу " << url << " что-то отвечает, но это не похоже на УТМ.\n";
    } else {
      out() << "УТМ по адресу " << url << " не отвечает: " << version.error().Message() << "\n";
    }
    auto yes = con_.askYesNo(ctx_, "Использовать этот адрес всё равно, без EGAIS/УТМ? [y/N] ");
    if (!yes) return yes.error();
    if (*yes) {
      cfg_.utm_url = url;  // unverified; advanced.no_utm stays as it is
      return {};
    }
  }
}

}  // namespace vorta::wizard
