/*
 * Drives Save, Load and Mutate on real files in the fixture's directory. The tests follow a record
 * from memory to wrapped text and back, then break one step at a time: reading, parsing, wrapping,
 * creating the directory, writing the temporary file and renaming it. After a failed Save or
 * Mutate the old file is compared byte for byte with a copy taken before. The last test needs no
 * file and checks the ranges of the interval settings.
 */
#include "config/file_fixture.h"
#include "common/another_computer.h"
#include "common/file_mode.h"

namespace vorta::config {
namespace {

TEST_F(ConfigFileTest, SaveWrapsSecretsAndLoadRestoresThem) {
  const Config want = withSecrets();
  ASSERT_TRUE(Save(path_, want).has_value());

  const std::string file = readFile();
  // The raw text is searched for the secrets themselves, so one that is written unwrapped under
  // some other key is found as well.
  for (const char* secret : kSecretValues) EXPECT_THAT(file, Not(HasSubstr(secret)));
  EXPECT_THAT(file, HasSubstr("token: enc:v1:"));
  EXPECT_THAT(file, HasSubstr("password: enc:v1:"));
  // The INN is no secret and stays readable, quoted because it consists of digits alone.
  EXPECT_THAT(file, HasSubstr("inn: \"7701234567\""));

  auto back = Load(path_);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, want);

  // Every save wraps anew.
  ASSERT_TRUE(Save(path_, want).has_value());
  // Equal records therefore give different files, and tests must compare loaded records, not
  // texts, to see whether a setting changed.
  EXPECT_NE(readFile(), file);

  EXPECT_TRUE(testutil::HasMode(path_, 0600));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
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

// A scrape interval of 0 becomes 10 on loading, while the catalogue interval of -5 is kept in the
// record and replaced by 300 seconds only when CatalogPollInterval is asked for.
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

  // The change function does nothing, so whatever differs in the file afterwards comes from the
  // load and save around it.
  ASSERT_TRUE(Mutate(path_, [](Config&) -> Result<void> { return {}; }).has_value());
  const std::string file = readFile();
  EXPECT_THAT(file, HasSubstr("catalog_poll_interval_s: -5"));
  EXPECT_THAT(file, HasSubstr("scrape_interval_s: 10"));  // Mutate writes the defaults out
  EXPECT_THAT(file, HasSubstr("utm_url: http://localhost:8080"));
  // The key was not in the input, and its default is not written out: the file must not gain it.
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
  // The column counts from 1 and points at the value: two spaces, "heartbeat_s:" and one more
  // space take 15 characters, so "often" starts at 16.
  EXPECT_EQ(r.error().Message(), "parse config " + path_ +
                                     ": line 2, column 16: advanced.heartbeat_s: want an integer");
}

TEST_F(ConfigFileTest, HandWrittenPlainTokenIsWrappedByMutate) {
  writeFile("session:\n  token: plain-token\n  company_id: c1\nlmchz:\n  password: plain-pw\n");
  auto first = Load(path_);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // A value without the "enc:v1:" prefix is taken as it stands, which lets a person type a secret
  // into the file.
  EXPECT_EQ(first->session.token, "plain-token");

  ASSERT_TRUE(Mutate(path_, [](Config& c) -> Result<void> {
                // Only an unrelated field is changed, yet the save that follows wraps the token
                // and the password too.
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

TEST_F(ConfigFileTest, MutateFailureLeavesFileUntouched) {
  ASSERT_TRUE(Save(path_, withSecrets()).has_value());
  const std::string before = readFile();

  auto r = Mutate(path_, [](Config& c) -> Result<void> {
    // The change is made before the error is returned, so this proves that a half-done edit stays
    // in memory and never reaches the file.
    c.utm_url = "http://changed";
    return Error::New("no thanks");
  });
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().Message(), "no thanks");
  EXPECT_EQ(readFile(), before);

  // With no file to load, Mutate must stop before calling the function and must not create the
  // file from defaults.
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
          // Each step adds to the value just loaded. If two threads could load the same number,
          // one addition would be lost and the total would end below 4 * 5 = 20.
          c.chestnyznak.cert_tk_remint_interval_s += 1;
          return {};
        });
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  // Joining comes before the last Load so that it sees all the additions, and because destroying a
  // thread that is still joinable ends the process.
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
  // Cleared so that the later steps meet only their own failure and the search for leftover ".tmp"
  // entries below does not find it.
  fs::remove(path_ + ".tmp");

  // No machine identity: nothing can be wrapped, nothing is written.
  if (testutil::kCanPlayAnotherComputer) {
    // An empty identity stands for none, and it lasts until the end of this block. The expected
    // message starts with the encrypt step, not the write step.
    platform::ScopedMachineIdentityForTesting none("");
    r = Save(path_, changed);
    ASSERT_TRUE(r.has_error());
    EXPECT_THAT(r.error().Message(),
                StartsWith("encrypt config secrets: secrets: CryptProtectData: "));
    EXPECT_EQ(readFile(), before);
  }

  // A file where the directory should be.
  std::ofstream(dir_ / "plainfile") << "x";
  // The parent of the path is a regular file, so Save fails while making the directory, before any
  // file is opened.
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

TEST_F(ConfigFileTest, RenameFailureRetriesAndCleansUp) {
  // A non-empty directory at the final name makes every rename fail.
  fs::create_directories(dir_ / "target" / "inner");
  const std::string target = (dir_ / "target").string();
  // The temporary file can be written here, and only the last step fails, as the "rename config"
  // prefix shows. The temporary file must then be removed and the directory in the way left alone.
  auto r = writeFileAtomic(target, "data", 0600, {3, std::chrono::milliseconds(1)});
  ASSERT_TRUE(r.has_error());
  EXPECT_THAT(r.error().Message(), StartsWith("rename config " + target + ": "));
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / "target" / "inner"));
}

// A configuration file that is a symbolic link (absolute or relative, or a chain of them) is
// written through to its target: the target gets the new content with mode 0600 and the
// secrets wrapped, and the link stays a link.
TEST(ConfigValues, IntervalsOutOfRangeAreFoundAndMendedToTheirDefaults) {
  Config c;
  applyDefaults(c);
  EXPECT_TRUE(CheckValues(c).empty());
  c.advanced.reconnect_min_s = -1;
  c.advanced.reconnect_max_s = -1;
  c.advanced.heartbeat_s = 86400;  // the largest allowed
  // One above the limit, next to a heartbeat exactly at it: 86401 is reported and mended, 86400 is
  // neither.
  c.advanced.scrape_interval_s = 86401;
  auto problems = FixValues(c);
  // Three problems for four changed fields. They come in the order reconnect_min_s,
  // reconnect_max_s, scrape_interval_s, each with the bad value as it was before mending.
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
  // Mending must leave nothing to report, so the fallback values have to lie within the ranges
  // themselves.
  EXPECT_TRUE(CheckValues(c).empty());
}

}  // namespace
}  // namespace vorta::config
