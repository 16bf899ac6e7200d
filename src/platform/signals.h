#pragma once
// Stop signals. InstallStopSignals must run before any other thread starts: it ignores the
// hang-up signal and SIGPIPE, blocks the interrupt and termination signals in every thread, and
// starts the task that waits for them. On the first one it writes the stop notice to standard
// error and calls onStop; later ones are swallowed, so ending the process after a stop request
// stays the running command's job. Child processes must reset the signal mask before exec
// (UnblockedSignalMask gives the mask to use).

#include <csignal>
#include <functional>

namespace vorta::platform {

void InstallStopSignals(std::function<void()> onStop);
// The process's signal mask with the stop signals unblocked, for child processes.
sigset_t UnblockedSignalMask();

}  // namespace vorta::platform
