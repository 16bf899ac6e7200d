// Console control events as the stop signal. The handler runs on a thread the system starts for
// it; for the close, log-off and shut-down events the system ends the process as soon as the
// handler returns, so the handler then waits (bounded) for the command to finish its stop.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <io.h>

#include "platform/signals.h"

namespace vorta::platform {

namespace {

std::function<void()>* g_onStop = nullptr;
std::atomic<bool> g_stopped{false};

// How long a termination event may hold the process for the command's own stop; the run command
// forces its exit after 5 s.
constexpr auto kTerminateGrace = std::chrono::seconds(10);

BOOL WINAPI onConsoleEvent(DWORD ctrlType) {
  const ConsoleStop stop = ConsoleEventStop(ctrlType);
  if (stop == ConsoleStop::None) return FALSE;
  if (!g_stopped.exchange(true)) {
    static const char kMsg[] = "\nПолучен сигнал остановки\n";
    (void)::_write(2, kMsg, sizeof kMsg - 1);
    if (g_onStop != nullptr && *g_onStop) (*g_onStop)();
  }
  if (stop == ConsoleStop::Terminate) std::this_thread::sleep_for(kTerminateGrace);
  return TRUE;
}

}  // namespace

ConsoleStop ConsoleEventStop(unsigned long ctrlType) {
  switch (ctrlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return ConsoleStop::Interrupt;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return ConsoleStop::Terminate;
    default:
      return ConsoleStop::None;
  }
}

void InstallStopSignals(std::function<void()> onStop) {
  // Kept for the life of the process: the system may call the handler until the very end.
  g_onStop = new std::function<void()>(std::move(onStop));
  // A parent may have started the agent with Ctrl+C ignored (a new process group); take it back.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace vorta::platform
