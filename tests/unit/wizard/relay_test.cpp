// configure --relay and --relay-key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace vorta::wizard::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RelayTest : public WizardFixture {};

TEST_F(RelayTest, RelayWithINNOption) {
  // The script holds three answers: the code, an empty line and "n". Nothing is left for an INN
  // question, as the option already supplies the number.
  auto o = configure({"--relay", "--inn", "7701234567"}, std::string(kGoodCode) + "\n\nn\n");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(utm_.Connections(), 0);  // relay mode runs the wizard without a UTM
  EXPECT_THAT(o.out, Not(HasSubstr("ИНН организации")));
  EXPECT_TRUE(o.out.ends_with("\n\n✓ Агент настроен как ЧЗ-relay. Запустите: vorta-egais run\n"));
  auto cfg = saved();
  EXPECT_EQ(cfg.chestnyznak.mode, "relay");
  EXPECT_EQ(cfg.chestnyznak.inn, "7701234567");
  EXPECT_TRUE(cfg.advanced.no_utm);
  EXPECT_EQ(cfg.session.token, "tok-new");
}

// An --inn of spaces only counts as not given, so the question still appears. An empty answer and
// the end of input are both accepted here and store an empty INN.
TEST_F(RelayTest, INNIsAskedWhenNotGiven) {
  struct Case {
    std::string answer;
    std::string want;
  } cases[] = {{" 7701234567 \n", "7701234567"}, {"\n", ""}, {"", ""}};  // "": the input has ended
  // The cases share one file, so the empty answers must also replace the number that the first
  // case stored.
  for (const auto& c : cases) {
    auto o = configure({"--relay", "--inn", "  "}, std::string(kGoodCode) + "\n\nn\n" + c.answer);
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr("\nИНН организации (для получения CertTK из облака): "));
    auto cfg = saved();
    EXPECT_EQ(cfg.chestnyznak.mode, "relay");
    EXPECT_EQ(cfg.chestnyznak.inn, c.want);
  }
}

// The three scripted answers carry the dialogue up to the INN question. The read after them calls
// cancel, so the stop arrives exactly while that answer is awaited.
TEST_F(RelayTest, StopRequestAtTheINNQuestionLeavesRelayModeUnset) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto o = configure({"--relay"}, std::string(kGoodCode) + "\n\nn\n", cancel, ctx);
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("режим relay не установлен"));
  EXPECT_EQ(saved().chestnyznak.mode, "");
}

TEST_F(RelayTest, FailedWizardSetsNoRelayMode) {
  // The cloud's TCP check now meets a port that refuses connections, and the run must fail before
  // anything is written.
  opts_.cloudPort = closedPort();
  auto o = configure({"--relay", "--inn", "7701234567"}, "");
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(fileExists());
}

// The key is an edit of the existing file: the other settings survive, and neither server is
// contacted.
TEST_F(RelayTest, RelayKeyAloneIsStoredWrappedWithoutDialogue) {
  config::Config old;
  config::applyDefaults(old);
  old.session.token = "tok-kept";
  old.chestnyznak.inn = "7701234567";
  writeConfig(old);

  auto o = configure({"--relay-key", "RK-secret-1"}, "");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "✓ Relay-ключ сохранён\n");
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(fileText(), Not(HasSubstr("RK-secret-1")));
  EXPECT_THAT(fileText(), HasSubstr("relay_key: enc:v1:"));
  // Comparing whole configurations catches a change to any other compared field. saved() returns
  // the key in the clear, although the file holds only its "enc:v1:" form.
  config::Config want = old;
  want.chestnyznak.relay_key = "RK-secret-1";
  EXPECT_EQ(saved(), want);
  EXPECT_EQ(utm_.Connections() + cloud_.Connections(), 0);
}

// With no file to edit, the key is added to the default settings.
TEST_F(RelayTest, RelayKeyOnAMissingFileStartsFresh) {
  auto o = configure({"--relay-key", "RK-2"}, "");
  ASSERT_EQ(o.code, 0) << o.err;
  config::Config want;
  config::applyDefaults(want);
  want.chestnyznak.relay_key = "RK-2";
  EXPECT_EQ(saved(), want);
}

TEST_F(RelayTest, RelayKeyOnADamagedFileKeepsACopyAside) {
  const std::string damaged = "utm_url: [unclosed\nsession: {token: x\n";
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // configure reads it.
  std::ofstream(path_) << damaged;
  auto o = configure({"--relay-key", "RK-3"}, "");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "✓ Relay-ключ сохранён\n");
  // The run still succeeds, but the error stream names the copy, which must match the damaged text
  // byte for byte.
  EXPECT_THAT(o.err, HasSubstr(path_ + ".bad"));
  EXPECT_EQ(saved().chestnyznak.relay_key, "RK-3");
  std::ifstream bad(path_ + ".bad");
  std::stringstream text;
  text << bad.rdbuf();
  EXPECT_EQ(text.str(), damaged);
}

TEST_F(RelayTest, RelayKeyThatCannotBeSavedIsNotReportedAsSaved) {
  // A regular file stands where path_ needs a directory, so saving fails whatever the user's
  // permissions are.
  std::ofstream(dir_ / "file") << "x";
  path_ = (dir_ / "file" / "vorta-egais.yaml").string();
  auto o = configure({"--relay-key", "RK-4"}, "");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr("Не удалось сохранить конфигурацию: "));
}

// Either mode starts the full dialogue, shown by the step 1 header, and the key given beside it is
// not stored.
TEST_F(RelayTest, RelayKeyIsIgnoredWithRelayOrNoUTM) {
  for (const char* mode : {"--relay", "--no-utm"}) {
    // Removes what the previous mode saved, so each pass starts without a file.
    std::filesystem::remove(path_);
    auto o = configure({mode, "--relay-key", "RK-5", "--inn", "7701234567"}, std::string(kGoodCode) + "\n\nn\n");
    ASSERT_EQ(o.code, 0) << mode << o.err;
    EXPECT_THAT(o.out, HasSubstr("Шаг 1 из 4")) << mode;
    EXPECT_EQ(saved().chestnyznak.relay_key, "") << mode;
  }
}

}  // namespace
}  // namespace vorta::wizard::testing
