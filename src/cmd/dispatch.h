#pragma once
// Routing of the first argument to a command, the usage text and the version text.

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"

namespace vorta::cmd {

// args excludes the program name and is non-empty (the entry point appends "run" to a bare
// start). Returns the exit code.
int Dispatch(const Ctx& ctx, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err);

void PrintUsage(std::ostream& err);
int CmdVersion(std::ostream& out);
// "gcc 12.2.0" or "clang 14.0.6": the compiler the executable was built with.
std::string RuntimeVersion();

}  // namespace vorta::cmd
