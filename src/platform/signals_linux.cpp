/*
 * Turns SIGINT and SIGTERM into one call of onStop on a waiting thread: blocked signals stay
 * pending until sigwait takes them, so onStop may lock or allocate, as a signal handler could not.
 */
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "platform/signals.h"

namespace vorta::platform {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

sigset_t UnblockedSignalMask() {
  sigset_t cur;
  pthread_sigmask(SIG_SETMASK, nullptr, &cur);
  sigdelset(&cur, SIGINT);
  sigdelset(&cur, SIGTERM);
  return cur;
}

void InstallStopSignals(std::function<void()> onStop) {
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set = stopSet();
  // Blocked before the thread is created, which inherits the mask; otherwise a signal could take
  // its default action there.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onStop = std::move(onStop)] {
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (!first) continue;
      first = false;
      static const char kMsg[] = "\nПолучен сигнал остановки\n";
      ssize_t ignored = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
      (void)ignored;
      onStop();
    }
  }).detach();
}

}  // namespace vorta::platform
