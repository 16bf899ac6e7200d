// The configure command: the setup wizard on the console.

#include <iostream>

#include "cmd/commands.h"
#include "cmd/version.h"
#include "wizard/wizard.h"

namespace vorta::cmd {

int CmdConfigure(const Ctx& ctx, const Args& args) {
  auto input = wizard::NewStdinInput();
  wizard::Console con(*input, std::cout);
  wizard::Options opts;
  opts.agentVersion = AgentVersion();
  int code = wizard::Configure(ctx, args, con, std::cerr, opts);
  std::cout.flush();
  return code;
}

}  // namespace vorta::cmd
