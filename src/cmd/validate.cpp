// The validate command: the read-only diagnostics report.

#include <iostream>

#include "base/flags.h"
#include "cmd/commands.h"
#include "config/config.h"
#include "diagnose/diagnose.h"

namespace vorta::cmd {

int CmdValidate(const Ctx& ctx, const Args& args) {
  FlagSet flags("validate");
  std::string path;
  flags.String("config", &path, config::DefaultPath(), "path to vorta-egais.yaml");
  if (auto code = flags.Parse(args)) return *code;
  int code = diagnose::Run(ctx, path, std::cout, std::cerr);
  // Pushes the buffered report out before the exit code is returned, so that it does not depend on
  // a flush at process exit.
  std::cout.flush();
  return code;
}

}  // namespace vorta::cmd
