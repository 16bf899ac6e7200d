#pragma once
// The command functions: each takes the root context and the arguments after its command word
// and returns the process exit code (0 success, 1 failure, 2 wrong usage or no usable
// configuration).

#include <string>
#include <vector>

#include "base/context.h"

namespace vorta::cmd {

using Args = std::vector<std::string>;

int CmdRun(const Ctx& ctx, const Args& args);
int CmdConfigure(const Ctx& ctx, const Args& args);
int CmdValidate(const Ctx& ctx, const Args& args);
int CmdDetect(const Ctx& ctx, const Args& args);
int CmdService(const Ctx& ctx, const Args& args);
int CmdStartChz(const Ctx& ctx, const Args& args);
int CmdStopChz(const Ctx& ctx, const Args& args);
int CmdStatusChz(const Ctx& ctx, const Args& args);

}  // namespace vorta::cmd
