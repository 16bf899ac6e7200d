/*
 * Runs the wizard from start to finish. run() prepares cfg_, either loaded or from defaults, and
 * the steps then fill it in a fixed order until it is saved. A failed step skips the ones after
 * it, and its error is returned, with a note on whether the file was saved if the dialogue was cut
 * off.
 */
#include <filesystem>

#include "platform/paths.h"
#include "wizard/format.h"
#include "wizard/steps.h"

namespace vorta::wizard {

namespace {

constexpr const char* kFallbackExeName = "vorta-egais.exe";

}  // namespace

Result<void> Run(const Ctx& ctx, const std::string& configPath, Mode mode, bool noUTM, Console& con,
                 const Options& opts) {
  Wizard w(ctx, con, opts, configPath, mode, noUTM);
  return w.run();
}

Result<void> Wizard::run() {
  // This mode asks again for only part of the settings but saves the whole configuration, so the
  // existing file must load or its other values would be lost. Full mode starts from defaults
  // without reading the old file here.
  if (mode_ == Mode::UTMOnly) {
    auto loaded = config::Load(path_);
    if (!loaded) {
      return Error::Wrapped("для повторной настройки нужен существующий файл конфигурации (" + path_ +
                                "): " + loaded.error().Message(),
                            loaded.error());
    }
    cfg_ = std::move(*loaded);
  } else {
    cfg_ = config::Config{};
    config::applyDefaults(cfg_);
  }

  auto r = searchUTM();
  if (r) r = check();
  if (r && mode_ == Mode::Full) r = chooseLogLevel();
  if (r) r = saveAndOfferService();
  if (r) return r;

  const Error& e = r.error();
  if (Is(e, ErrInputEnded) || Is(e, ErrInterrupted)) {
    const std::string what = saved_ ? " — конфигурация уже сохранена в " + path_ : " — конфигурация не сохранена";
    // The original error is passed along as the cause, beside the longer message.
    return Error::Wrapped(e.Message() + what, e);
  }
  return e;
}

void Wizard::stepHeader(std::string_view title) {
  // UTMOnly skips the log level step, hence three; a new step with its own header must be counted
  // here.
  const int total = mode_ == Mode::Full ? 4 : 3;
  ++step_;
  header(out(), "Шаг " + std::to_string(step_) + " из " + std::to_string(total) + " — " + std::string(title));
  out() << "\n";
}

Result<void> Wizard::stillRunning() const {
  if (ctx_->Done()) return ErrInterrupted;
  return {};
}

// Name shown in the command hints: the option if set, then the running file's own name without its
// directory, then the fallback when the path is unavailable or has no file name.
std::string Wizard::exeName() const {
  if (!opts_.exeName.empty()) return opts_.exeName;
  auto exe = platform::ExecutablePath();
  if (!exe) return kFallbackExeName;
  std::string name = std::filesystem::path(*exe).filename().string();
  return name.empty() ? kFallbackExeName : name;
}

}  // namespace vorta::wizard
