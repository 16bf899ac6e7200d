#pragma once
// Kills a writer process at a random moment of its work, again and again, and checks what it
// left on disk each time: the way to show that a store's file is always the previous or the new
// one, never a damaged one.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vorta::testing {

// write runs in a forked child until it is killed; it calls ready() once it has written for the
// first time. After each kill, check looks at what is on disk (in the parent).
inline void KillDuringWrites(int rounds, const std::function<void(const std::function<void()>& ready)>& write,
                             const std::function<void(int round)>& check) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipeFds[0]);
      bool told = false;
      write([&] {
        if (told) return;
        told = true;
        if (::write(pipeFds[1], "r", 1) != 1) ::_exit(4);
      });
      ::_exit(3);  // the writer is not meant to return
    }
    ::close(pipeFds[1]);
    char c = 0;
    const bool started = ::read(pipeFds[0], &c, 1) == 1;
    ::close(pipeFds[0]);
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started) << "writer exited with " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    check(round);
  }
}

}  // namespace vorta::testing
