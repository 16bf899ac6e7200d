/*
 * Checks the driver that manages the VortaEgais service through nssm.exe, without starting that
 * program: a FakeRunner records the command lines and hands back prepared answers. The tests
 * compare the exact commands, their order, and the results or error texts the driver makes from
 * exit status and output. Before it runs a command, the driver sees to it that nssm.exe lies
 * beside the agent's executable. The fixture therefore gives a test a fresh directory and an
 * executable path inside it; the executable itself is not created, since its path is all the
 * driver needs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "winservice/fake_runner.h"
#include "winservice/nssm.h"

namespace vorta::winservice {
namespace {

namespace fs = std::filesystem;
using fakes::answer;
using fakes::FakeRunner;
using Lines = std::vector<std::vector<std::string>>;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The driver tells a usable nssm.exe by its size, so the length of this text matters to the tests
// as much as its bytes.
const std::string kImage = "MZ fake wrapper image";

// A fresh directory that plays the agent's install directory, with the driver pointed at an
// executable inside it.
class NSSMTest : public ::testing::Test {
 protected:
  // The counter and the test's name keep directories apart within one run. The counter starts
  // again in the next process, so a directory left by an aborted run can have the same name and is
  // cleared first.
  void SetUp() override {
    static int counter = 0;
    dir = (fs::temp_directory_path() / ("winservice-" + std::to_string(++counter) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    exe = (fs::path(dir) / "vorta-egais.exe").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // The driver works on the fixture's runner, so a test can change respond or read calls after
  // building it. The path is asked for through a lambda that reads exe when called.
  NSSM driver() {
    return NSSM(runner, kImage, [this]() -> Result<std::string> { return exe; });
  }

  // Answers `fail` to the command lines that start with the given words; the rest succeed.
  void failOn(std::vector<std::string> prefix, RunOutput fail) {
    // Copies of both arguments go into the lambda, because it stays in runner after this function
    // has returned.
    runner.respond = [prefix, fail](const std::vector<std::string>& args) -> Result<RunOutput> {
      // The size test has to come first: std::equal reads as many words from args as prefix has,
      // and a command line may be shorter.
      if (args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin())) {
        return fail;
      }
      return RunOutput{};
    };
  }

  std::string dir;
  std::string exe;
  FakeRunner runner;
};

// A path inside base, joined the platform's way (the driver builds its paths so).
template <typename... Parts>
std::string join(const std::string& base, const Parts&... parts) {
  // Appending an absolute part would replace the path built so far, so the parts have to be
  // relative.
  fs::path p(base);
  ((p /= parts), ...);
  return p.string();
}

// The commands that end a successful install, in the driver's order; just the working directory
// and the log file vary. Both output streams go to the same log file. The rotation limits are one
// day, 24 x 3600 = 86400 seconds, and 10 x 1024 x 1024 = 10485760 bytes.
Lines settingLines(const std::string& appDir, const std::string& logFile) {
  return {
      {"set", "VortaEgais", "DisplayName", "VORTA — ЕГАИС агент"},
      {"set", "VortaEgais", "Description",
       "Tunnel agent that proxies HTTP between the local УТМ and the VORTA cloud."},
      {"set", "VortaEgais", "Start", "SERVICE_AUTO_START"},
      {"set", "VortaEgais", "AppDirectory", appDir},
      {"set", "VortaEgais", "AppStdout", logFile},
      {"set", "VortaEgais", "AppStderr", logFile},
      {"set", "VortaEgais", "AppRotateFiles", "1"},
      {"set", "VortaEgais", "AppRotateOnline", "1"},
      {"set", "VortaEgais", "AppRotateSeconds", "86400"},
      {"set", "VortaEgais", "AppRotateBytes", "10485760"},
      {"set", "VortaEgais", "AppExit", "Default", "Restart"},
      {"set", "VortaEgais", "AppRestartDelay", "1000"},
      {"set", "VortaEgais", "AppStopMethodSkip", "6"},
      {"set", "VortaEgais", "AppStopMethodConsole", "10000"},
  };
}

Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(NSSMTest, InstallWithDefaultsRunsInstallThenTheSettingsInOrder) {
  auto d = driver();
  // Empty arguments choose the defaults: the running executable as the program, and its directory
  // for the log.
  ASSERT_FALSE(d.Install("", "").has_error());
  Lines want = concat({{"install", "VortaEgais", exe, "run"}}, settingLines(dir, join(dir, "agent.log")));
  EXPECT_THAT(runner.commandLines(), ElementsAreArray(want));
  // The commands go to the nssm.exe beside the agent, given by its full path, so a copy found
  // through the search path is not used.
  for (const auto& c : runner.calls) EXPECT_EQ(c.program, join(dir, "nssm.exe"));
}

TEST_F(NSSMTest, InstallCreatesTheGivenLogDir) {
  // The binary lies in another directory than the driver's executable, which shows that
  // AppDirectory follows the binary and the log file follows logDir.
  const std::string bin = join(dir, "app", "agent.exe");
  const std::string logDir = join(dir, "logs", "deep");
  auto d = driver();
  ASSERT_FALSE(d.Install(bin, logDir).has_error());
  // Two levels were missing, logs and deep, so the parents are created as well.
  EXPECT_TRUE(fs::is_directory(logDir));
  Lines want = concat({{"install", "VortaEgais", bin, "run"}}, settingLines(join(dir, "app"), join(logDir, "agent.log")));
  EXPECT_THAT(runner.commandLines(), ElementsAreArray(want));
}

// When install fails, the driver takes the service as present: it stops it, points it at the
// executable again, and then writes the same settings as for a new service. An install over an old
// one thus leaves no setting at its former value.
TEST_F(NSSMTest, InstallOverAnExistingServiceRepointsItAndRewritesEverySetting) {
  failOn({"install"}, answer(5, u"", u"Error creating service!\r\nCreateService(): The specified service already exists.\r\n"));
  auto d = driver();
  ASSERT_FALSE(d.Install("", "").has_error());
  Lines want = concat({{"install", "VortaEgais", exe, "run"},
                       {"stop", "VortaEgais"},
                       {"set", "VortaEgais", "Application", exe},
                       {"set", "VortaEgais", "AppParameters", "run"}},
                      settingLines(dir, join(dir, "agent.log")));
  EXPECT_THAT(runner.commandLines(), ElementsAreArray(want));
}

TEST_F(NSSMTest, InstallFailures) {
  // The first two cases answer install with a bare exit status 5 and no text, so the way over an
  // existing service does not depend on the message. The count shows that the driver gives up at
  // the first failing set: AppExit is the eleventh setting, and with install before it that makes
  // 12 commands. A failed setting is reported with its whole command line and NSSM's text, a
  // failed re-point with exit statuses alone.
  struct Case {
    const char* name;
    std::vector<std::string> failing;  // the command line (its first words) that fails
    bool installFails;                 // "install" fails too, as for an existing service
    std::string want;
    size_t calls;  // command lines run before giving up
  } cases[] = {
      {"re-point fails", {"set", "VortaEgais", "Application"}, true,
       "nssm install + reconfigure: exit status 2 (original: exit status 5)", 3},
      {"parameters fail", {"set", "VortaEgais", "AppParameters"}, true,
       "nssm set AppParameters: exit status 2", 4},
      {"a setting fails", {"set", "VortaEgais", "AppExit"}, false,
       "nssm set VortaEgais AppExit Default Restart: exit status 2 (Отказано в доступе.)", 12},
      {"the first setting fails", {"set", "VortaEgais", "DisplayName"}, false,
       "nssm set VortaEgais DisplayName VORTA — ЕГАИС агент: exit status 2 (Отказано в доступе.)", 2},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.respond = [&](const std::vector<std::string>& args) -> Result<RunOutput> {
      // This answer comes first, so that install can fail with a status of its own, 5, beside the
      // 2 of the command under test.
      if (c.installFails && args[0] == "install") return answer(5);
      if (args.size() >= c.failing.size() && std::equal(c.failing.begin(), c.failing.end(), args.begin())) {
        return answer(2, u"", u"Отказано в доступе.\r\n");
      }
      return RunOutput{};
    };
    NSSM d(r, kImage, [this]() -> Result<std::string> { return exe; });
    auto res = d.Install("", "");
    ASSERT_TRUE(res.has_error()) << c.name;
    EXPECT_EQ(res.error().Message(), c.want) << c.name;
    EXPECT_EQ(r.calls.size(), c.calls) << c.name;
  }
}

TEST_F(NSSMTest, InstallStopsBeforeNSSMWhenPathsAreUnusable) {
  {
    // Without the executable's path there is neither a program to install nor a place for
    // nssm.exe.
    NSSM d(runner, kImage, []() -> Result<std::string> { return Error::New("readlink failed"); });
    auto res = d.Install("", "");
    ASSERT_TRUE(res.has_error());
    EXPECT_EQ(res.error().Message(), "locate agent binary: readlink failed");
  }
  {
    // A regular file stands where a directory is needed. Creating a directory below it fails even
    // for root, whom missing permissions would not stop.
    std::ofstream(join(dir, "file")) << "x";
    auto d = driver();
    auto res = d.Install("", join(dir, "file", "logs"));
    ASSERT_TRUE(res.has_error());
    EXPECT_THAT(res.error().Message(), HasSubstr("create log dir: mkdir " + join(dir, "file", "logs") + ": "));
  }
  // Both failures come before the first command, so an existing service is left as it was.
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(NSSMTest, Uninstall) {
  // The result of stop does not decide anything; remove follows in each case and its answer
  // counts. A remove that fails because the service does not exist is a success, as the wanted
  // state is reached. That failure is known by its text, in English or in Russian.
  struct Case {
    const char* name;
    RunOutput stop;
    RunOutput remove;
    std::string wantErr;  // empty: success
  } cases[] = {
      {"removed", answer(0), answer(0, u"Service \"VortaEgais\" removed successfully!\r\n"), ""},
      {"stop fails, remove works", answer(1), answer(0), ""},
      {"not installed", answer(3),
       answer(3, u"", u"Can't open service!\r\nOpenService(): The specified service does not exist as an installed service.\r\n"),
       ""},
      {"not installed, russian", answer(3), answer(3, u"", u"OpenService(): Указанная служба не существует.\r\n"), ""},
      {"access denied", answer(0), answer(1, u"", u"OpenSCManager(): Отказано в доступе.\r\n"),
       "nssm remove: exit status 1 (OpenSCManager(): Отказано в доступе.)"},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.respond = [&](const std::vector<std::string>& args) -> Result<RunOutput> {
      // Uninstall sends two commands, so whatever is not stop is the remove.
      return args[0] == "stop" ? c.stop : c.remove;
    };
    NSSM d(r, kImage, [this]() -> Result<std::string> { return exe; });
    auto res = d.Uninstall();
    // The word confirm keeps NSSM from asking the user before it removes the service.
    EXPECT_THAT(r.commandLines(), ElementsAreArray(Lines{{"stop", "VortaEgais"}, {"remove", "VortaEgais", "confirm"}}))
        << c.name;
    if (c.wantErr.empty()) {
      EXPECT_FALSE(res.has_error()) << c.name << ": " << res.error().Message();
    } else {
      ASSERT_TRUE(res.has_error()) << c.name;
      EXPECT_EQ(res.error().Message(), c.wantErr) << c.name;
    }
  }
}

TEST_F(NSSMTest, StartAndStop) {
  auto d = driver();
  ASSERT_FALSE(d.Start().has_error());
  ASSERT_FALSE(d.Stop().has_error());
  EXPECT_THAT(runner.commandLines(), ElementsAreArray(Lines{{"start", "VortaEgais"}, {"stop", "VortaEgais"}}));

  // From here on the runner refuses everything, and the driver built above meets the new answer.
  runner.respond = [](const std::vector<std::string>&) -> Result<RunOutput> {
    return answer(1, u"", u"VortaEgais: START: Отказано в доступе.\r\n");
  };
  auto started = d.Start();
  ASSERT_TRUE(started.has_error());
  // The error is made of the operation, the exit status, and NSSM's error text in brackets,
  // decoded and without its line end.
  EXPECT_EQ(started.error().Message(), "nssm start: exit status 1 (VortaEgais: START: Отказано в доступе.)");
  auto stopped = d.Stop();
  ASSERT_TRUE(stopped.has_error());
  EXPECT_EQ(stopped.error().Message(), "nssm stop: exit status 1 (VortaEgais: START: Отказано в доступе.)");
}

TEST_F(NSSMTest, CurrentStatusMapsTheWrapperAnswer) {
  // With exit status 0 the word on stdout decides: it is decoded, trimmed and compared without
  // regard to case, and an unfamiliar word or no word gives Unknown rather than an error. The
  // plain SERVICE_RUNNING has 15 bytes, an odd number that cannot be UTF-16, so it is read as it
  // stands. With a failing status the text about a missing service counts on either stream, and a
  // failure without any text means NotInstalled too.
  struct Case {
    const char* name;
    RunOutput out;
    Status want;
  } cases[] = {
      {"running with bom and crlf", answer(0, u"SERVICE_RUNNING\r\n"), Status::Running},
      {"running in lower case", answer(0, u"service_running"), Status::Running},
      {"without a mark", {0, fakes::utf16le(u"SERVICE_STOPPED\r\n", false), ""}, Status::Stopped},
      {"paused", answer(0, u"SERVICE_PAUSED\r\n"), Status::Paused},
      {"start pending", answer(0, u"SERVICE_START_PENDING\r\n"), Status::StartPending},
      {"stop pending", answer(0, u"SERVICE_STOP_PENDING\r\n"), Status::StopPending},
      {"odd length read as plain text", {0, "SERVICE_RUNNING", ""}, Status::Running},
      {"another word", answer(0, u"SERVICE_CONTINUE_PENDING\r\n"), Status::Unknown},
      {"nothing", answer(0), Status::Unknown},
      {"missing service", answer(3, u"", u"Can't open service!\r\nOpenService(): The specified service does not exist as an installed service.\r\n"),
       Status::NotInstalled},
      {"missing service, russian", answer(3, u"", u"OpenService(): Указанная служба не существует."), Status::NotInstalled},
      {"missing service on stdout", answer(3, u"The specified service does not exist as an installed service."),
       Status::NotInstalled},
      {"failed silently", answer(3), Status::NotInstalled},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.respond = [&](const std::vector<std::string>&) -> Result<RunOutput> { return c.out; };
    NSSM d(r, kImage, [this]() -> Result<std::string> { return exe; });
    auto st = d.CurrentStatus();
    ASSERT_FALSE(st.has_error()) << c.name << ": " << st.error().Message();
    EXPECT_EQ(*st, c.want) << c.name;
    // One query is enough, whatever the answer; the driver does not ask again.
    EXPECT_THAT(r.commandLines(), ElementsAreArray(Lines{{"status", "VortaEgais"}})) << c.name;
  }
}

TEST_F(NSSMTest, CurrentStatusFailures) {
  struct Case {
    const char* name;
    // A Result and not a bare RunOutput, so that a case can also stand for a program that did not
    // start.
    Result<RunOutput> out;
    std::string want;
  } cases[] = {
      {"the wrapper's error text", answer(5, u"", u"  OpenSCManager(): Отказано в доступе.\r\n"),
       "OpenSCManager(): Отказано в доступе."},
      // Output but no error text: the exit status says what happened.
      {"output without error text", answer(5, u"SERVICE_RUNNING\r\n"), "exit status 5"},
      // A wrapper that cannot be started is a failure, not a missing service.
      {"not started", Error::New("fork/exec nssm.exe: permission denied"),
       "fork/exec nssm.exe: permission denied"},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.respond = [&](const std::vector<std::string>&) { return c.out; };
    NSSM d(r, kImage, [this]() -> Result<std::string> { return exe; });
    auto st = d.CurrentStatus();
    ASSERT_TRUE(st.has_error()) << c.name;
    // The text comes through bare, without a prefix such as the "nssm start" of Start. The second
    // case prints SERVICE_RUNNING with status 5: the failing status outweighs the word, and the
    // output keeps it from counting as a missing service.
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

TEST_F(NSSMTest, TheImageIsWrittenBesideTheExecutableUnlessOneOfItsSizeIsThere) {
  const std::string nssm = join(dir, "nssm.exe");
  auto d = driver();
  // The first command of a driver writes the image; there is no separate step for it.
  ASSERT_FALSE(d.Start().has_error());
  EXPECT_EQ(*ReadFile(nssm), kImage);
#if !defined(_WIN32)  // Windows files have no mode bits
  struct stat st {};
  ASSERT_EQ(::stat(nssm.c_str(), &st), 0);
  // The mask drops the file type bits. Without the execute bits the system would refuse to run the
  // file.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif

  // A file of the right size is taken as it is, even when its bytes differ.
  const std::string sameSize(kImage.size(), 'x');
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the driver looks at the size.
  std::ofstream(nssm, std::ios::trunc) << sameSize;
  ASSERT_FALSE(d.Stop().has_error());
  EXPECT_EQ(*ReadFile(nssm), sameSize);

  // A file of another size is replaced.
  std::ofstream(nssm, std::ios::trunc) << "truncated";
  // The file now has 9 bytes against the 21 of the image, so it is written anew before start runs.
  ASSERT_FALSE(d.Start().has_error());
  EXPECT_EQ(*ReadFile(nssm), kImage);
}

TEST_F(NSSMTest, AnUnwritableImageFailsEveryOperation) {
  // The directory missing does not exist, so nssm.exe cannot be written beside this executable.
  exe = join(dir, "missing", "vorta-egais.exe");
  auto d = driver();
  auto started = d.Start();
  ASSERT_TRUE(started.has_error());
  // The path in the message ends in .tmp: the image is first written under that name.
  EXPECT_THAT(started.error().Message(), HasSubstr("nssm start: write nssm.exe: open " + join(dir, "missing", "nssm.exe.tmp") + ": "));
  auto st = d.CurrentStatus();
  ASSERT_TRUE(st.has_error());
  // CurrentStatus hands the error on without naming an operation, unlike the three others here.
  EXPECT_THAT(st.error().Message(), HasSubstr("write nssm.exe: "));
  auto removed = d.Uninstall();
  ASSERT_TRUE(removed.has_error());
  EXPECT_THAT(removed.error().Message(), HasSubstr("nssm remove: write nssm.exe: "));
  // The log directory is given and exists, so Install gets past that step and fails at the image.
  // It treats the failed install like any other and tries to re-point the service, which is why
  // the message carries that prefix.
  auto installed = d.Install("", dir);
  ASSERT_TRUE(installed.has_error());
  EXPECT_THAT(installed.error().Message(), HasSubstr("nssm install + reconfigure: write nssm.exe: "));
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(NSSMTest, LogPath) {
  EXPECT_EQ(driver().LogPath(), join(dir, "agent.log"));
  NSSM lost(runner, kImage, []() -> Result<std::string> { return Error::New("no path"); });
  // LogPath cannot report an error, so without the executable's path it falls back to the bare
  // file name.
  EXPECT_EQ(lost.LogPath(), "agent.log");
}

TEST(StatusTest, Names) {
  // The value 42 lies outside the enum and gets the same name as Unknown, so String has an answer
  // for numbers it does not know.
  struct Case {
    Status status;
    const char* name;
  } cases[] = {
      {Status::Unknown, "неизвестно"},        {Status::NotInstalled, "не установлена"},
      {Status::Stopped, "остановлена"},       {Status::Running, "запущена"},
      {Status::Paused, "приостановлена"},     {Status::StartPending, "запускается"},
      {Status::StopPending, "останавливается"}, {static_cast<Status>(42), "неизвестно"},
  };
  for (const auto& c : cases) EXPECT_EQ(String(c.status), c.name) << static_cast<int>(c.status);
}

// A build without the wrapper's image drives one that was put beside the agent by hand, and
// says plainly that it has none otherwise.
TEST_F(NSSMTest, WithoutAnImageAWrapperBesideTheAgentIsUsed) {
  // The empty image stands for a build that carries no wrapper.
  NSSM d(runner, {}, [this]() -> Result<std::string> { return exe; });
  const std::string nssm = (fs::path(dir) / "nssm.exe").string();
  auto missing = d.Start();
  ASSERT_TRUE(missing.has_error());
  EXPECT_THAT(missing.error().Message(), HasSubstr("this build carries no service wrapper: put nssm.exe at " + nssm));
  EXPECT_TRUE(runner.calls.empty());
  // The failed start must not leave an empty nssm.exe behind, which the next call would find and
  // try to run.
  EXPECT_FALSE(fs::exists(nssm));

  // Its size differs from that of the empty image, yet the file is kept: without an image the size
  // is not compared.
  std::ofstream(nssm) << "MZ placed by hand";
  ASSERT_FALSE(d.Start().has_error());
  EXPECT_EQ(*ReadFile(nssm), "MZ placed by hand");  // used as it is, never replaced
  // The first start ended before the runner was reached, so the one call is that of the second.
  ASSERT_EQ(runner.calls.size(), 1u);
}

}  // namespace
}  // namespace vorta::winservice
