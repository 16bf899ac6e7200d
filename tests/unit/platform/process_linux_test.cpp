// Child processes on Linux: the shell, signals, process groups and inherited descriptors (the
// Windows runner has its own cases in process_windows_test.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"

namespace vorta::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The script travels as one argument after -c, so only the shell interprets it; RunProcess itself
// adds no quoting.
Result<ProcessOutput> sh(const Ctx& ctx, const std::string& script, const ProcessOptions& opts = {}) {
  return RunProcess(ctx, "/bin/sh", {"-c", script}, opts);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True when the process is gone (or a zombie that init is about to reap) within the time.
bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still answers,
    // hence the look at its state below.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or a ')', so the search
    // runs from the end. In "12 (sleep) Z 1" the state letter is two places after the last ')'.
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/vorta-process-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(RunProcessTest, ArgumentsArriveVerbatimAndStreamsStaySeparate) {
  // Every argument is one argv entry: no word splitting, no expansion, no globbing.
  const std::vector<std::string> args = {"[%s]\n", "a b", "$(touch pwned)", "x;y|z&", "'q\"", "*", ""};
  // printf repeats its format until the arguments run out, so each one lands in its own brackets
  // and the empty one still shows as [].
  auto r = RunProcess(Context::Background(), "/usr/bin/printf", args);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stdoutBytes, "[a b]\n[$(touch pwned)]\n[x;y|z&]\n['q\"]\n[*]\n[]\n");
  EXPECT_EQ(r->stderrBytes, "");
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_FALSE(ExitError(*r).has_value());

  auto mixed = sh(Context::Background(), "echo out; echo err >&2; printf '\\377\\0raw' >&2; exit 3");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->stdoutBytes, "out\n");
  // The length is given because the embedded zero byte would end the string early: 4 bytes for
  // "err\n", then 0xff, the zero and "raw" make 9.
  EXPECT_EQ(mixed->stderrBytes, std::string("err\n\xff\0raw", 9));
  EXPECT_EQ(mixed->exitCode, 3);
  ASSERT_TRUE(ExitError(*mixed).has_value());
  EXPECT_EQ(ExitError(*mixed)->Message(), "exit status 3");
}

TEST(RunProcessTest, AProgramThatCannotStartIsAnError) {
  auto r = RunProcess(Context::Background(), "/nonexistent/tool", {"-x"});
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the system's own error text follows it.
  EXPECT_EQ(r.error().Message().rfind("start /nonexistent/tool: ", 0), 0u) << r.error().Message();

  TempDir dir;
  fs::path notExecutable = dir.path() / "tool";
  // The temporary stream closes at the end of this statement, so the script is complete on disk.
  // It is created without the execute bit, which is what must make the start fail.
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  EXPECT_FALSE(RunProcess(Context::Background(), notExecutable.string(), {}));
}

TEST(RunProcessTest, EndOfContextKillsTheWholeGroupAndReaps) {
  TempDir dir;
  const fs::path pids = dir.path() / "pids";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto t0 = std::chrono::steady_clock::now();
  // The shell and a program it started in the background: both must go.
  auto r = sh(ctx, "sleep 30 & echo $$ $! > " + pids.string() + "; wait");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "killed: context deadline exceeded");
  EXPECT_LT(took, 3s);
  pid_t shell = 0, sleeper = 0;
  std::istringstream(readFile(pids)) >> shell >> sleeper;
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  // A killed child that nobody waited for would still accept signal 0 as a zombie, so -1 shows
  // that it was reaped. The grandchild is not ours to wait for, so it gets some time to vanish.
  EXPECT_EQ(::kill(shell, 0), -1) << "the child was not reaped";
  EXPECT_TRUE(goneWithin(sleeper, 2s)) << "the grandchild survived";
}

TEST(RunProcessTest, AProgramThatClosedItsOutputIsStillKilledWithTheContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto t0 = std::chrono::steady_clock::now();
  // With both streams closed the reader sees end of file while the shell lives on. A runner that
  // took this for the exit and then waited without watching the context would hang for 30 seconds.
  auto r = sh(ctx, "exec >&- 2>&-; sleep 30");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(RunProcessTest, AContextAlreadyEndedStartsNothing) {
  TempDir dir;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = sh(ctx, "touch " + (dir.path() / "ran").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  // The missing file proves that the shell never ran, which the error alone would not show.
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST(RunProcessTest, OutputIsBoundedButTheProgramRunsToTheEnd) {
  ProcessOptions opts;
  opts.maxOutput = 1000;
  // Three million bytes are far more than a pipe holds, so the runner must keep draining past the
  // limit; otherwise head would block and status 4 would never arrive. The limit applies to each
  // stream separately: the 10 bytes on stderr stay whole.
  auto r = sh(Context::Background(), "head -c 3000000 /dev/zero; head -c 10 /dev/zero >&2; exit 4", opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutBytes.size(), 1000u);
  EXPECT_TRUE(r->stdoutTruncated);
  EXPECT_EQ(r->stderrBytes.size(), 10u);
  EXPECT_FALSE(r->stderrTruncated);
  EXPECT_EQ(r->exitCode, 4);
}

TEST(RunProcessTest, ABackgroundProgramHoldingThePipesDoesNotHoldTheRun) {
  ProcessOptions opts;
  // The background sleep inherits the write ends of the pipes, so end of file would come only
  // after 30 seconds. The grace period bounds the wait for output once the shell itself has
  // exited.
  opts.exitGrace = 50ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = sh(Context::Background(), "echo started; sleep 30 &", opts);
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(r->stdoutBytes, "started\n");
  EXPECT_EQ(r->exitCode, 0);
}

TEST(RunProcessTest, ASignalEndingTheProgramIsReported) {
  auto r = sh(Context::Background(), "kill -KILL $$");
  ASSERT_TRUE(r);
  // A signal leaves no exit status, so exitCode is -1 and termSignal carries the cause; ExitError
  // then words it as a signal.
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(r->termSignal, SIGKILL);
  ASSERT_TRUE(ExitError(*r).has_value());
  EXPECT_EQ(ExitError(*r)->Message(), "signal: killed");
}

// The agent blocks its stop signals in every thread and ignores SIGPIPE; a child must start with
// neither, and with none of our descriptors.
TEST(RunProcessTest, TheChildStartsWithCleanSignalsAndNoInheritedDescriptors) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // A blocked mask and an ignored signal both survive fork and exec, so the child is clean only if
  // the runner resets them.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  // No O_CLOEXEC on purpose, and a number that ls does not take for itself.
  const int leaked = 100;
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(fd, leaked), leaked);
  ::close(fd);

  auto status = RunProcess(Context::Background(), "/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  auto fds = RunProcess(Context::Background(), "/bin/ls", {"/proc/self/fd"});

  ::close(leaked);
  // Signals are restored before the first assertion on the results, because a failing ASSERT
  // returns at once and would leave the changed state to later tests.
  std::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(status);
  std::istringstream lines(status->stdoutBytes);
  std::string line;
  while (std::getline(lines, line)) {
    // Signal n is bit n-1 of the hexadecimal mask: SIGINT is 2, so its bit has the value 2, and
    // SIGTERM is 15, so its bit is 0x4000.
    unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGINT - 1)), 0u) << line;
    EXPECT_EQ(mask & (1ull << (SIGTERM - 1)), 0u) << line;
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
  }
  ASSERT_TRUE(fds);
  // 0, 1, 2 and the descriptor ls opened to read the directory.
  std::istringstream names(fds->stdoutBytes);
  std::vector<int> open;
  for (int fd; names >> fd;) open.push_back(fd);
  EXPECT_EQ(std::count(open.begin(), open.end(), leaked), 0) << fds->stdoutBytes;
  EXPECT_LE(open.size(), 4u) << fds->stdoutBytes;
}

TEST(RunProcessTest, ManyRunsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value since the loop changes it while the threads run. Each thread expects
    // its own number back, so output crossing between runs would lower the count.
    threads.emplace_back([&, i] {
      auto r = RunProcess(Context::Background(), "/usr/bin/printf", {"%s", std::to_string(i)});
      if (r && r->stdoutBytes == std::to_string(i)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace vorta::platform
