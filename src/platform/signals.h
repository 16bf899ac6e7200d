#pragma once
// Stop signals. InstallStopSignals must run before any other thread starts. On the first stop
// request it writes the stop notice to standard error and calls onStop; later ones are
// swallowed, so ending the process after a stop request stays the running command's job.
//
// POSIX: the hang-up signal and SIGPIPE are ignored, the interrupt and termination signals are
// blocked in every thread and a task waits for them. Child processes must reset the signal mask
// before exec (UnblockedSignalMask gives the mask to use).
//
// Windows: console control events. Ctrl+C and Ctrl+Break count as the interrupt (the service
// wrapper stops the agent with a Ctrl+C); the console's close, log-off and shut-down events count
// as termination.

#include <functional>

#if !defined(_WIN32)
#include <csignal>
#endif

namespace vorta::platform {

void InstallStopSignals(std::function<void()> onStop);

#if defined(_WIN32)
enum class ConsoleStop { None, Interrupt, Terminate };
// What a console control event (CTRL_C_EVENT, CTRL_CLOSE_EVENT, ...) means to the agent.
ConsoleStop ConsoleEventStop(unsigned long ctrlType);
#else
// The process's signal mask with the stop signals unblocked, for child processes.
sigset_t UnblockedSignalMask();
#endif

}  // namespace vorta::platform
