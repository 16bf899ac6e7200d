#pragma once
// One run of the wizard: the configuration being built and the steps that fill it. Internal to
// the wizard module; each step lives in its own file.

#include <ostream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "wizard/wizard.h"

namespace vorta::wizard {

class Wizard {
 public:
  Wizard(const Ctx& ctx, Console& con, const Options& opts, std::string path, Mode mode, bool noUTM)
      : ctx_(ctx), con_(con), opts_(opts), path_(std::move(path)), mode_(mode), noUTM_(noUTM) {}

  Result<void> run();

 private:
  std::ostream& out() { return con_.out(); }
  void stepHeader(std::string_view title);
  // ErrInterrupted once the context has ended (checked after every network call).
  Result<void> stillRunning() const;
  std::string exeName() const;

  // utm_step.cpp
  Result<void> searchUTM();
  Result<void> chooseFound(const std::vector<std::string>& urls, const std::vector<std::string>& versions);
  Result<void> manualEntry();
  // check_step.cpp
  Result<void> check();
  Result<void> checkCloud();
  Result<void> activate();
  // finish_step.cpp
  Result<void> chooseLogLevel();
  Result<void> saveAndOfferService();
  Result<void> offerService();
  void summary();

  const Ctx& ctx_;
  Console& con_;
  const Options& opts_;
  const std::string path_;
  const Mode mode_;
  const bool noUTM_;
  config::Config cfg_;
  int step_ = 0;
  bool saved_ = false;
};

}  // namespace vorta::wizard
