// Commands whose bodies are not in this build yet: they say so and fail.

#include <iostream>

#include "cmd/commands.h"

namespace vorta::cmd {

namespace {

int notBuilt(const char* name) {
  std::cerr << "команда \"" << name << "\" ещё не реализована в этой сборке\n";
  return 1;
}

}  // namespace

int CmdStartChz(const Ctx&, const Args&) { return notBuilt("start chz"); }
int CmdStopChz(const Ctx&, const Args&) { return notBuilt("stop chz"); }
int CmdStatusChz(const Ctx&, const Args&) { return notBuilt("status chz"); }

}  // namespace vorta::cmd
