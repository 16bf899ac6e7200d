#pragma once
// The `service` command: installs, removes, starts, stops and reports the agent's Windows
// service through a winservice::Manager.

#include <iosfwd>

#include "cmd/commands.h"

namespace vorta::winservice {
class Manager;
}

namespace vorta::cmd {

// Runs `service` with the arguments after the command word against m, writing results to out
// and failures to err; returns the exit code. CmdService calls it with the platform's manager.
int RunService(const Args& args, winservice::Manager& m, std::ostream& out, std::ostream& err);

}  // namespace vorta::cmd
