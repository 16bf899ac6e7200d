#pragma once
// Child processes: a program run with an argument vector (never through a shell), its standard
// output and standard error captured separately, standard input empty. The child gets the
// default signal mask and dispositions, no descriptor of ours beyond the three standard ones,
// and its own process group: when the context ends, the whole group is killed and the child
// reaped before RunProcess returns.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorta::platform {

struct ProcessOptions {
  // Bytes kept of each stream; the rest is read and dropped, so the child never blocks on a full
  // pipe and a chatty program cannot fill our memory.
  std::size_t maxOutput = std::size_t{1} << 20;
  // After the program has exited, how long a process it started may keep the output pipes open
  // before the group is killed and the run ends.
  std::chrono::milliseconds exitGrace{500};
};

struct ProcessOutput {
  int exitCode = -1;   // the exit status; -1 when the program was ended by a signal
  int termSignal = 0;  // the signal that ended it, or 0
  std::string stdoutBytes;
  std::string stderrBytes;
  bool stdoutTruncated = false;
  bool stderrTruncated = false;
};

// Runs program (a path; a bare name is looked up on PATH) with args as argv[1...] and waits for
// it. An error means the program could not be started ("start <program>: <cause>") or the
// context ended first ("killed: <context error>", recognisable through Is(err, ErrCanceled) /
// Is(err, ErrDeadlineExceeded)); a program that ran and failed gives its status and output.
Result<ProcessOutput> RunProcess(const Ctx& ctx, const std::string& program,
                                 const std::vector<std::string>& args,
                                 const ProcessOptions& opts = {});

// The failure of a finished run in the usual words ("exit status 2", "signal: killed"), or
// nothing when it exited with status 0.
std::optional<Error> ExitError(const ProcessOutput& out);

}  // namespace vorta::platform
