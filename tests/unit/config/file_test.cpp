#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/atomic_file.h"
#include "config/internal.h"
#include "platform/machine_identity.h"

namespace vorta::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kThisComputer = "11111111111111111111111111111111";
constexpr const char* kOtherComputer = "22222222222222222222222222222222";

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VORTA_EGAIS_ACTIVATION_URL");
    dir_ = fs::temp_directory_path() /
           ("vorta-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "vorta-egais.yaml").string();
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  void writeFile(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string readFile() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  platform::ScopedMachineIdentityForTesting here_{kThisComputer};
  fs::path dir_;
  std::string path_;
};

Config withSecrets() {
  Config c;
  c.session = {"session-token-1", "conn-1", "comp-1", "030000123456", "2026-01-02T03:04:05Z"};
  c.chestnyznak.enabled = true;
  c.chestnyznak.inn = "7701234567";
  c.chestnyznak.bearer = "bearer-secret";
  c.chestnyznak.relay_key = "relay-secret";
  c.chestnyznak.cert_tk = "certtk-secret";
  c.cloud_chz.auth_secret = "auth-secret";
  c.lmchz.username = "кассир-логин";
  c.lmchz.password = "пароль-секрет";
  c.local_api.shared_secret = "shared-secret";
  applyDefaults(c);
  return c;
}

const char* const kSecretValues[] = {"session-token-1", "bearer-secret", "relay-secret",
                                     "certtk-secret",   "auth-secret",   "кассир-логин",
                                     "пароль-секрет",   "shared-secret"};

TEST_F(ConfigFileTest, SaveWrapsSecretsAndLoadRestoresThem) {
  const Config want = withSecrets();
  ASSERT_TRUE(Save(path_, want).has_value());

  const std::string file = readFile();
  for (const char* secret : kSecretValues) EXPECT_THAT(file, Not(HasSubstr(secret)));
  EXPECT_THAT(file, HasSubstr("token: enc:v1:"));
  EXPECT_THAT(file, HasSubstr("password: enc:v1:"));
  EXPECT_THAT(file, HasSubstr("inn: \"7701234567\""));

  auto back = Load(path_);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, want);

  // Every save wraps anew.
  ASSERT_TRUE(Save(path_, want).has_value());
  EXPECT_NE(readFile(), file);

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(ConfigFileTest, SaveCreatesDirectoriesAndTightensMode) {
  const std::string nested = (dir_ / "a" / "b" / "cfg.yaml").string();
  ASSERT_TRUE(Save(nested, Config{}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(mask));

  writeFile("utm_url: x\n");
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(Save(path_, Config{}).has_value());
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigFileTest, EmptyFileLoadsDefaultsOnly) {
  writeFile("");
  auto cfg = Load(path_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  Config want;
  applyDefaults(want);
  EXPECT_EQ(*cfg, want);
  EXPECT_EQ(cfg->session, Session{});
  EXPECT_EQ(cfg->advanced.activation_url, DefaultActivationURL());
}

TEST_F(ConfigFileTest, DefaultsAreAppliedButDerivedZerosStayInTheFile) {
  writeFile(
      "advanced:\n  scrape_interval_s: 0\n  heartbeat_s: 12\n"
      "cloud_chz:\n  catalog_poll_interval_s: -5\n");
  auto cfg = Load(path_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->advanced.scrape_interval_s, 10);
  EXPECT_EQ(cfg->advanced.heartbeat_s, 12);
  EXPECT_EQ(cfg->cloud_chz.catalog_poll_interval_s, -5);
  EXPECT_EQ(cfg->CatalogPollInterval(), std::chrono::seconds(300));

  ASSERT_TRUE(Mutate(path_, [](Config&) -> Result<void> { return {}; }).has_value());
  const std::string file = readFile();
  EXPECT_THAT(file, HasSubstr("catalog_poll_interval_s: -5"));
  EXPECT_THAT(file, HasSubstr("scrape_interval_s: 10"));  // Mutate writes the defaults out
  EXPECT_THAT(file, HasSubstr("utm_url: http://localhost:8080"));
  EXPECT_THAT(file, Not(HasSubstr("ostatki_poll_interval_s")));
}

TEST_F(ConfigFileTest, LoadErrors) {
  const std::string missing = (dir_ / "nope.yaml").string();
  auto r = Load(missing);
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().Message(),
            "read config " + missing + ": open " + missing + ": no such file or directory");

  writeFile("utm_url: [\n");
  r = Load(path_);
  ASSERT_TRUE(r.has_error());
  EXPECT_THAT(r.error().Message(), StartsWith("parse config " + path_ + ": line "));

  writeFile("advanced:\n  heartbeat_s: often\n");
  r = Load(path_);
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().Message(), "parse config " + path_ +
                                     ": line 2, column 16: advanced.heartbeat_s: want an integer");
}

TEST_F(ConfigFileTest, HandWrittenPlainTokenIsWrappedByMutate) {
  writeFile("session:\n  token: plain-token\n  company_id: c1\nlmchz:\n  password: plain-pw\n");
  auto first = Load(path_);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->session.token, "plain-token");

  ASSERT_TRUE(Mutate(path_, [](Config& c) -> Result<void> {
                c.session.expires_at = "2026-05-01T00:00:00Z";
                return {};
              }).has_value());
  const std::string file = readFile();
  EXPECT_THAT(file, HasSubstr("token: enc:v1:"));
  EXPECT_THAT(file, Not(HasSubstr("plain-token")));
  EXPECT_THAT(file, Not(HasSubstr("plain-pw")));

  auto again = Load(path_);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->session.token, "plain-token");
  EXPECT_EQ(again->session.company_id, "c1");
  EXPECT_EQ(again->session.expires_at, "2026-05-01T00:00:00Z");
  EXPECT_EQ(again->lmchz.password, "plain-pw");
}

TEST_F(ConfigFileTest, FileFromAnotherComputer) {
  Config withToken = withSecrets();
  Config withoutToken = withSecrets();
  withoutToken.session.token.clear();
  withoutToken.local_api.shared_secret.clear();  // leaves local_api out of that file
  const std::string other = (dir_ / "no-token.yaml").string();
  {
    platform::ScopedMachineIdentityForTesting there(kOtherComputer);
    ASSERT_TRUE(Save(path_, withToken).has_value());
    ASSERT_TRUE(Save(other, withoutToken).has_value());
  }

  auto r = Load(path_);
  ASSERT_TRUE(r.has_error());
  EXPECT_TRUE(Is(r.error(), ErrCoreCredentials));
  EXPECT_TRUE(Is(Error::Wrap("run", r.error()), ErrCoreCredentials));
  EXPECT_THAT(r.error().Message(), HasSubstr("cannot be decrypted on this computer"));

  // A plain value typed in by hand next to the foreign ones still counts.
  std::string text = *ReadFile(other);
  ASSERT_THAT(text, Not(HasSubstr("local_api:")));
  text += "local_api:\n  shared_secret: typed-by-hand\n";
  ASSERT_TRUE(WriteFileAtomic(other, text).has_value());

  auto ok = Load(other);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->session.token, "");
  EXPECT_EQ(ok->session.company_id, "comp-1");
  EXPECT_EQ(ok->chestnyznak.inn, "7701234567");
  EXPECT_EQ(ok->chestnyznak.bearer, "");
  EXPECT_EQ(ok->chestnyznak.relay_key, "");
  EXPECT_EQ(ok->chestnyznak.cert_tk, "");
  EXPECT_EQ(ok->cloud_chz.auth_secret, "");
  EXPECT_EQ(ok->lmchz.username, "");
  EXPECT_EQ(ok->lmchz.password, "");
  EXPECT_EQ(ok->local_api.shared_secret, "typed-by-hand");

  // The next save drops the unreadable keys.
  ASSERT_TRUE(Save(other, *ok).has_value());
  const std::string saved = *ReadFile(other);
  EXPECT_THAT(saved, Not(HasSubstr("bearer:")));
  EXPECT_THAT(saved, Not(HasSubstr("password:")));
}

TEST_F(ConfigFileTest, MutateFailureLeavesFileUntouched) {
  ASSERT_TRUE(Save(path_, withSecrets()).has_value());
  const std::string before = readFile();

  auto r = Mutate(path_, [](Config& c) -> Result<void> {
    c.utm_url = "http://changed";
    return Error::New("no thanks");
  });
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().Message(), "no thanks");
  EXPECT_EQ(readFile(), before);

  bool called = false;
  auto missing = Mutate((dir_ / "missing.yaml").string(), [&](Config&) -> Result<void> {
    called = true;
    return {};
  });
  ASSERT_TRUE(missing.has_error());
  EXPECT_THAT(missing.error().Message(), StartsWith("read config "));
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(dir_ / "missing.yaml"));
}

TEST_F(ConfigFileTest, ConcurrentMutatesLoseNothing) {
  ASSERT_TRUE(Save(path_, Config{}).has_value());
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = Mutate(path_, [](Config& c) -> Result<void> {
          c.chestnyznak.cert_tk_remint_interval_s += 1;
          return {};
        });
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto cfg = Load(path_);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->chestnyznak.cert_tk_remint_interval_s, kThreads * kEach);
}

TEST_F(ConfigFileTest, FailedSaveKeepsOldFile) {
  ASSERT_TRUE(Save(path_, withSecrets()).has_value());
  const std::string before = readFile();
  Config changed = withSecrets();
  changed.utm_url = "http://other:8080";

  // The temporary name taken by a directory: the write step fails (also for root).
  fs::create_directories(path_ + ".tmp");
  auto r = Save(path_, changed);
  ASSERT_TRUE(r.has_error());
  EXPECT_THAT(r.error().Message(),
              StartsWith("write config " + path_ + ".tmp: open " + path_ + ".tmp: "));
  EXPECT_EQ(readFile(), before);
  fs::remove(path_ + ".tmp");

  // No machine identity: nothing can be wrapped, nothing is written.
  {
    platform::ScopedMachineIdentityForTesting none("");
    r = Save(path_, changed);
    ASSERT_TRUE(r.has_error());
    EXPECT_THAT(r.error().Message(),
                StartsWith("encrypt config secrets: secrets: CryptProtectData: "));
    EXPECT_EQ(readFile(), before);
  }

  // A file where the directory should be.
  std::ofstream(dir_ / "plainfile") << "x";
  r = Save((dir_ / "plainfile" / "cfg.yaml").string(), changed);
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().Message(),
            "mkdir for config: mkdir " + (dir_ / "plainfile").string() + ": not a directory");

  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  // Messages name paths and steps, never values.
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("session-token-1")));
}

TEST_F(ConfigFileTest, SaveIntoReadOnlyDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  ASSERT_TRUE(Save(path_, withSecrets()).has_value());
  const std::string before = readFile();
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = Save(path_, Config{});
  fs::permissions(dir_, fs::perms::owner_all);
  ASSERT_TRUE(r.has_error());
  EXPECT_THAT(r.error().Message(), StartsWith("write config " + path_ + ".tmp: "));
  EXPECT_EQ(readFile(), before);
}

TEST_F(ConfigFileTest, RenameFailureRetriesAndCleansUp) {
  // A non-empty directory at the final name makes every rename fail.
  fs::create_directories(dir_ / "target" / "inner");
  const std::string target = (dir_ / "target").string();
  auto r = writeFileAtomic(target, "data", 0600, {3, std::chrono::milliseconds(1)});
  ASSERT_TRUE(r.has_error());
  EXPECT_THAT(r.error().Message(), StartsWith("rename config " + target + ": "));
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / "target" / "inner"));
}

// A configuration file that is a symbolic link (absolute or relative, or a chain of them) is
// written through to its target: the target gets the new content with mode 0600 and the
// secrets wrapped, and the link stays a link.
TEST_F(ConfigFileTest, ASymlinkedFileIsWrittenThroughToItsTarget) {
  fs::create_directories(dir_ / "real");
  const fs::path target = dir_ / "real" / "agent.yaml";
  std::ofstream(target) << "log_level: info\n";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink("real/agent.yaml", dir_ / "hop.yaml");  // relative to its own directory
  fs::create_symlink(dir_ / "hop.yaml", path_);               // a chain: absolute, then relative
  ASSERT_TRUE(Mutate(path_, [](Config& c) -> Result<void> {
    c.session.token = "session-token-1";
    return {};
  }));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_TRUE(fs::is_symlink(dir_ / "hop.yaml"));
  std::ifstream in(target);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("token: enc:v1:"));
  EXPECT_THAT(text.str(), Not(HasSubstr("session-token-1")));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  auto back = Load(path_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->session.token, "session-token-1");
}

TEST(ConfigValues, IntervalsOutOfRangeAreFoundAndMendedToTheirDefaults) {
  Config c;
  applyDefaults(c);
  EXPECT_TRUE(CheckValues(c).empty());
  c.advanced.reconnect_min_s = -1;
  c.advanced.reconnect_max_s = -1;
  c.advanced.heartbeat_s = 86400;  // the largest allowed
  c.advanced.scrape_interval_s = 86401;
  auto problems = FixValues(c);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0].key, "advanced.reconnect_min_s");
  EXPECT_EQ(problems[0].value, -1);
  EXPECT_EQ(problems[0].fallback, 1);
  EXPECT_EQ(problems[1].key, "advanced.reconnect_max_s");
  EXPECT_EQ(problems[2].key, "advanced.scrape_interval_s");
  EXPECT_EQ(problems[2].value, 86401);
  EXPECT_EQ(c.advanced.reconnect_min_s, 1);
  EXPECT_EQ(c.advanced.reconnect_max_s, 60);
  EXPECT_EQ(c.advanced.heartbeat_s, 86400);
  EXPECT_EQ(c.advanced.scrape_interval_s, 10);
  EXPECT_TRUE(CheckValues(c).empty());
}

TEST(ConfigDefaultPath, BesideTheExecutable) {
  const std::string p = DefaultPath();
  const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(p, (exeDir / "vorta-egais.yaml").string());
}

}  // namespace
}  // namespace vorta::config
