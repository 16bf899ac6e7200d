/*
 * Runs the service subcommands through RunService against a fake manager and checks the exit code,
 * both output streams and the manager operations that were attempted. The service helper bundles
 * code, stdout and stderr into one outcome, while the fake keeps the call record. Usage errors and
 * unusable configurations are expected to end with code 2 before the manager is touched. The
 * install tests add a temporary directory and a real YAML file, because install checks the
 * configuration before it calls the manager.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/service.h"
#include "common/test_env.h"
#include "platform/paths.h"
#include "winservice/manager.h"

namespace vorta::cmd {
namespace {

namespace fs = std::filesystem;
using winservice::ErrWindowsOnly;
using winservice::Status;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Service control that answers as told and remembers which operations ran.
class FakeManager : public winservice::Manager {
 public:
  // These results are what the matching methods return. The defaults mean success and a running
  // service, so a test sets just the operation it wants to fail.
  Result<void> install = {};
  Result<void> uninstall = {};
  Result<void> start = {};
  Result<void> stop = {};
  Result<Status> status = Status::Running;
  // Operations in the order they were attempted. An entry is added before the result is returned,
  // so failed operations appear too.
  std::vector<std::string> calls;

  Result<void> Install(const std::string& binary, const std::string& logDir) override {
    calls.push_back("install(" + binary + "," + logDir + ")");
    return install;
  }
  Result<void> Uninstall() override {
    calls.push_back("uninstall");
    return uninstall;
  }
  Result<void> Start() override {
    calls.push_back("start");
    return start;
  }
  Result<void> Stop() override {
    calls.push_back("stop");
    return stop;
  }
  Result<Status> CurrentStatus() override {
    calls.push_back("status");
    return status;
  }
  // Leaves no entry in calls, so printing the log path does not disturb the checks on the call
  // record.
  std::string LogPath() override { return "C:\\vorta\\agent.log"; }
};

struct ServiceOutcome {
  int code;
  std::string out;
  std::string err;
};

// The manager is taken by reference so that the test can read its calls after the run. Several
// runs on one manager add up in the same record.
ServiceOutcome service(std::vector<std::string> args, FakeManager& m) {
  std::ostringstream out, err;
  int code = RunService(args, m, out, err);
  return {code, out.str(), err.str()};
}

// The uninstall, stop and install cases reuse this error although its text speaks of start.
// Expected output is built from Message(), so what counts is that the text is passed on unchanged.
const Error kDenied = Error::New("nssm start: exit status 1 (Отказано в доступе.)");
// Expected after a failed install or uninstall, but not after a failed start or stop; those cases
// compare the whole of stderr, so an added hint would break them.
const char* kHint = "Подсказка: запустите 'Командная строка' от имени администратора.\n";
const char* kWindowsOnly = "Управление службой поддерживается только на Windows.\n";

// Subcommands are matched exactly: "Status" with a capital and an empty string are rejected just
// like "restart", while an empty argument list gives the usage line instead.
TEST(ServiceCommandTest, UsageAndUnknownSubcommands) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "Использование: vorta-egais service {install|uninstall|start|stop|status}\n"},
      {{"restart"},
       "Неизвестная подкоманда: restart\nДоступно: install | uninstall | start | stop | status\n"},
      {{"Status"}, "Неизвестная подкоманда: Status\nДоступно: install | uninstall | start | stop | status\n"},
      {{""}, "Неизвестная подкоманда: \nДоступно: install | uninstall | start | stop | status\n"},
  };
  for (const auto& c : cases) {
    FakeManager m;
    auto o = service(c.args, m);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(m.calls, IsEmpty());
  }
}

// A status query exits with 0 for the states listed here, even for a service that is not
// installed; 1 means the query itself failed. The log path is expected for running, stopped and
// paused, but not for not installed, start pending or unknown.
TEST(ServiceCommandTest, SimpleSubcommands) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(FakeManager&)> setup;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"uninstall", {"uninstall"}, nullptr, 0, "✓ Служба VortaEgais удалена.\n", ""},
      {"uninstall fails", {"uninstall"}, [](FakeManager& m) { m.uninstall = kDenied; }, 1, "",
       "Не удалось удалить службу: " + kDenied.Message() + "\n" + kHint},
      {"start", {"start"}, nullptr, 0, "✓ Служба запущена.\n", ""},
      {"start fails", {"start"}, [](FakeManager& m) { m.start = kDenied; }, 1, "",
       "Не удалось запустить службу: " + kDenied.Message() + "\n"},
      {"stop", {"stop"}, nullptr, 0, "✓ Служба остановлена.\n", ""},
      {"stop fails", {"stop"}, [](FakeManager& m) { m.stop = kDenied; }, 1, "",
       "Не удалось остановить службу: " + kDenied.Message() + "\n"},
      {"status running", {"status"}, nullptr, 0,
       "Служба VortaEgais: запущена\nЛог-файл: C:\\vorta\\agent.log\n", ""},
      {"status stopped", {"status"}, [](FakeManager& m) { m.status = Status::Stopped; }, 0,
       "Служба VortaEgais: остановлена\nЛог-файл: C:\\vorta\\agent.log\n", ""},
      {"status paused", {"status"}, [](FakeManager& m) { m.status = Status::Paused; }, 0,
       "Служба VortaEgais: приостановлена\nЛог-файл: C:\\vorta\\agent.log\n", ""},
      {"status not installed", {"status"}, [](FakeManager& m) { m.status = Status::NotInstalled; }, 0,
       "Служба VortaEgais: не установлена\n", ""},
      {"status start pending", {"status"}, [](FakeManager& m) { m.status = Status::StartPending; }, 0,
       "Служба VortaEgais: запускается\n", ""},
      {"status unknown", {"status"}, [](FakeManager& m) { m.status = Status::Unknown; }, 0,
       "Служба VortaEgais: неизвестно\n", ""},
      {"status fails", {"status"}, [](FakeManager& m) { m.status = Error::New("Отказано в доступе."); }, 1,
       "", "Не удалось определить состояние: Отказано в доступе.\n"},
  };
  for (const auto& c : cases) {
    FakeManager m;
    // Calling an empty std::function throws bad_function_call, so cases that keep the default
    // manager must skip the setup.
    if (c.setup) c.setup(m);
    auto o = service(c.args, m);
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    // Exactly one operation, whether it succeeds or fails: no retry and no status query
    // beforehand.
    EXPECT_EQ(m.calls.size(), 1u) << c.name;
  }
}

TEST(ServiceCommandTest, WindowsOnlyOperationsExitWithTwo) {
  for (const char* sub : {"uninstall", "start", "stop", "status"}) {
    FakeManager m;
    // The three operations share a wrapped error while status gets the bare one, so the command
    // has to recognise ErrWindowsOnly in both forms. The word "wrapped" must not reach the output.
    m.uninstall = m.start = m.stop = Error::Wrap("wrapped", ErrWindowsOnly);
    m.status = ErrWindowsOnly;
    auto o = service({sub}, m);
    EXPECT_EQ(o.code, 2) << sub;
    EXPECT_EQ(o.out, "") << sub;
    EXPECT_EQ(o.err, kWindowsOnly) << sub;
  }
}

// The configuration file does not exist until writeConfig runs, so a test that skips it sees a
// missing file. Members are public because the case lambdas reach them through a
// ServiceInstallTest reference, which protected access from the derived test class would not
// allow.
class ServiceInstallTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir = testutil::MakeTempDir("service-cmd-");
    configPath = dir + "/vorta-egais.yaml";
  }
  void TearDown() override { fs::remove_all(dir); }

  void writeConfig(const std::string& token) {
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // the command reads it. Opening truncates, so a second call replaces the old contents. The
    // quotes keep an empty token an empty string rather than a YAML null.
    std::ofstream(configPath) << "utm_url: http://localhost:8080\nsession:\n  token: \"" << token
                              << "\"\n  connection_id: c1\n";
  }
  ServiceOutcome install() { return service({"install", "--config", configPath}, m); }

  std::string dir;
  std::string configPath;
  FakeManager m;
};

TEST_F(ServiceInstallTest, InstallsWithTheDefaultsAndStarts) {
  writeConfig("tok");
  auto o = install();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "✓ Служба VortaEgais установлена.\n✓ Служба запущена.\nЛог-файл: C:\\vorta\\agent.log\n");
  EXPECT_EQ(o.err, "");
  // "install(,)" means that both the binary and the log directory were passed empty. ElementsAre
  // also fixes the order, install before start.
  EXPECT_THAT(m.calls, ElementsAre("install(,)", "start"));
}

// The step that fails decides the outcome. An ordinary start failure gives 1 but keeps the
// installed line on stdout, as that step is already done; a Windows-only start after a successful
// install still counts as success, with 0 and an empty stderr.
TEST_F(ServiceInstallTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(ServiceInstallTest&)> setup;
    int code;
    std::string out;
    std::string err;
    std::vector<std::string> calls;
  } cases[] = {
      {"install fails", [](ServiceInstallTest& t) { t.m.install = kDenied; }, 1, "",
       "Не удалось установить службу: " + kDenied.Message() + "\n" + kHint, {"install(,)"}},
      {"install is windows-only", [](ServiceInstallTest& t) { t.m.install = ErrWindowsOnly; }, 2, "",
       "Установка службы поддерживается только на Windows.\n", {"install(,)"}},
      {"start fails", [](ServiceInstallTest& t) { t.m.start = kDenied; }, 1,
       "✓ Служба VortaEgais установлена.\n",
       "Не удалось запустить службу: " + kDenied.Message() + "\nЗапустите вручную: vorta-egais service start\n",
       {"install(,)", "start"}},
      {"start is windows-only", [](ServiceInstallTest& t) { t.m.start = ErrWindowsOnly; }, 0,
       "✓ Служба VortaEgais установлена.\n", "", {"install(,)", "start"}},
  };
  for (const auto& c : cases) {
    // The loop shares the fixture's manager, so the results and calls of the previous case must be
    // dropped before setup puts in its own.
    m = FakeManager{};
    writeConfig("tok");
    c.setup(*this);
    auto o = install();
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(m.calls, c.calls) << c.name;
  }
}

TEST_F(ServiceInstallTest, AnUnusableConfigurationInstallsNothing) {
  struct Case {
    const char* name;
    std::function<void(ServiceInstallTest&)> setup;
    std::string err;
  } cases[] = {
      {"missing file", [](ServiceInstallTest&) {},
       "Файл конфигурации не найден или повреждён — {path}\nСначала выполните 'vorta-egais configure'.\n"},
      {"not yaml", [](ServiceInstallTest& t) { std::ofstream(t.configPath) << "session: [\n"; },
       "Файл конфигурации не найден или повреждён — {path}\nСначала выполните 'vorta-egais configure'.\n"},
      {"no session token", [](ServiceInstallTest& t) { t.writeConfig(""); },
       "Агент ещё не настроен: сначала выполните 'vorta-egais configure'.\n"},
      {"token from another computer", [](ServiceInstallTest& t) { t.writeConfig("enc:v1:AAAAAAAAAAAAAAAAAAAAAAAA"); },
       "Агент нужно заново настроить на этом компьютере: запустите 'vorta-egais configure'.\n"},
  };
  for (const auto& c : cases) {
    m = FakeManager{};
    // Keeps a file from an earlier case out of the next one. In the first round there is nothing
    // to delete, which fs::remove reports as false without throwing.
    fs::remove(configPath);
    c.setup(*this);
    auto o = install();
    std::string want = c.err;
    // Puts the real path in place of the 6 characters of "{path}"; messages without the marker are
    // compared as they stand.
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, configPath);
    EXPECT_EQ(o.code, 2) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err, want) << c.name;
    EXPECT_THAT(m.calls, IsEmpty()) << c.name;
  }
}

TEST_F(ServiceInstallTest, Options) {
  // The option's default is the configuration beside the executable (here the test binary).
  auto o = service({"install"}, m);
  EXPECT_EQ(o.code, 2);
  auto exe = platform::ExecutablePath();
  // A fatal check, because *exe is dereferenced right after it.
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_THAT(o.err, HasSubstr((fs::path(*exe).parent_path() / "vorta-egais.yaml").string()));

  writeConfig("tok");
  o = service({"install", "-config=" + configPath}, m);
  EXPECT_EQ(o.code, 0) << o.err;

  o = service({"install", "--unknown"}, m);
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, HasSubstr("путь к vorta-egais.yaml"));

  o = service({"install", "--config"}, m);
  EXPECT_EQ(o.code, 2);

  // Help exits with 0, yet its text is expected on stderr, the same stream as for the unknown
  // option that exits with 2.
  o = service({"install", "-h"}, m);
  EXPECT_EQ(o.code, 0);
  EXPECT_THAT(o.err, HasSubstr("путь к vorta-egais.yaml"));
}

}  // namespace
}  // namespace vorta::cmd
