// Windows: console events, the command line a child gets, and a real child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include "base/context.h"
#include "base/wide.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace vorta::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ConsoleEventStop, Table) {
  struct Case {
    const char* name;
    DWORD event;
    ConsoleStop want;
  };
  const Case cases[] = {
      {"Ctrl+C is the interrupt (the service wrapper's stop)", CTRL_C_EVENT, ConsoleStop::Interrupt},
      {"Ctrl+Break is the interrupt", CTRL_BREAK_EVENT, ConsoleStop::Interrupt},
      {"closing the console is termination", CTRL_CLOSE_EVENT, ConsoleStop::Terminate},
      {"log-off is termination", CTRL_LOGOFF_EVENT, ConsoleStop::Terminate},
      {"shut-down is termination", CTRL_SHUTDOWN_EVENT, ConsoleStop::Terminate},
      {"anything else is left to the system", 7, ConsoleStop::None},
  };
  // The mapping takes the event as a plain number, so no real console event has to be raised in
  // the test process.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConsoleEventStop(c.event), c.want);
  }
}

// What a program started with the command line sees: the system's own splitting gives back
// exactly the arguments that were quoted.
TEST(WindowsCommandLine, TheSystemSplitsItBackIntoTheSameArguments) {
  const std::vector<std::string> args = {
      "set", "", "two words", R"(say "hi")", R"(C:\Program Files\)", R"(a\\)", R"(a\"b)", "\t", "VORTA — ЕГАИС агент",
      R"(\\server\share\)",
  };
  const std::string line = WindowsCommandLine(R"(C:\Program Files\VORTA\nssm.exe)", args);
  int n = 0;
  // The system call takes UTF-16, hence Widen. It returns the pointers and strings in one block,
  // so Narrow must copy every entry before the single LocalFree.
  LPWSTR* parsed = ::CommandLineToArgvW(Widen(line).c_str(), &n);
  ASSERT_NE(parsed, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < n; ++i) back.push_back(Narrow(parsed[i]));
  ::LocalFree(parsed);
  // The program path comes back as the first entry, so argument i is found at i + 1.
  ASSERT_EQ(back.size(), args.size() + 1);
  EXPECT_EQ(back[0], R"(C:\Program Files\VORTA\nssm.exe)");
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(back[i + 1], args[i]) << "argument " << i;
}

TEST(RunProcessWindows, OutputAndErrorAreSeparateAndTheExitCodeComesBack) {
  // No space stands before the first & because echo would print it. The final exit sets the code
  // of cmd.exe itself.
  auto r = RunProcess(Context::Background(), "cmd.exe", {"/c", "echo out-text& echo err-text 1>&2& exit 3"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(r->stdoutBytes, HasSubstr("out-text"));
  EXPECT_THAT(r->stderrBytes, HasSubstr("err-text"));
  EXPECT_EQ(r->exitCode, 3);
  auto failure = ExitError(*r);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->Message(), "exit status 3");
}

TEST(RunProcessWindows, AMissingProgramIsAStartError) {
  auto r = RunProcess(Context::Background(), R"(C:\no\such\dir\tool.exe)", {});
  ASSERT_TRUE(r.has_error());
  // The text after the prefix comes from the system and can vary with its language.
  EXPECT_THAT(r.error().Message(), StartsWith(R"(start C:\no\such\dir\tool.exe: )"));
}

TEST(RunProcessWindows, TheEndOfTheContextEndsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread gets its own copy of cancel; capturing a structured binding by name is not allowed
  // before C++20.
  std::thread stopper([&, cancel = cancel] {
    // Ends the run once the child is up; the child itself would wait far longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // ping waits about a second between its 60 echoes, so it would run for nearly a minute. Its
  // output goes to NUL, so only the context can end the run early.
  auto r = RunProcess(ctx, "cmd.exe", {"/c", "ping -n 60 127.0.0.1 >NUL"});
  // Joined before any assertion: a failing ASSERT would return and destroy a joinable thread,
  // which terminates the whole test program.
  stopper.join();
  ASSERT_TRUE(r.has_error());
  EXPECT_THAT(r.error().Message(), StartsWith("killed"));
  // The limit is loose for slow machines, yet well under the minute an unkilled child would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

}  // namespace
}  // namespace vorta::platform
