// Linux only: mode bits, a directory closed by them, symbolic links (which need a privilege on
// Windows), the machine identity that a test can swap to play another computer (DPAPI has none),
// and the executable's path through /proc.
#include <unistd.h>

#include "config/file_fixture.h"

namespace vorta::config {
namespace {

// A suite of its own: the fixture header's class is a distinct one in every file.
class ConfigFileLinuxTest : public ConfigFileTest {};

TEST_F(ConfigFileLinuxTest, SaveCreatesDirectoriesAndTightensMode) {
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

TEST_F(ConfigFileLinuxTest, FileFromAnotherComputer) {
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

TEST_F(ConfigFileLinuxTest, SaveIntoReadOnlyDirectory) {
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

TEST_F(ConfigFileLinuxTest, ASymlinkedFileIsWrittenThroughToItsTarget) {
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

TEST(ConfigDefaultPath, BesideTheExecutable) {
  const std::string p = DefaultPath();
  const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(p, (exeDir / "vorta-egais.yaml").string());
}

}  // namespace
}  // namespace vorta::config
