/*
 * Runs the diagnosis from start to finish and compares its printed report and exit code. The UTM
 * is a small local HTTP server and the cloud a dial callback that records its arguments and
 * returns a counting connection or an error. A test changes cfg_, calls save to put it on disk and
 * then run, which reads it back from there. The exit code is 0 when all is well, 1 when a check
 * fails and 2 when the configuration cannot be loaded. The first two tests check the row layout
 * and the host name alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/text.h"
#include "common/test_http_server.h"
#include "config/config.h"
#include "diagnose/diagnose.h"
#include "platform/machine_identity.h"

namespace vorta::diagnose {
namespace {

using namespace std::chrono_literals;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;
using ::testing::HasSubstr;

// Labels are padded to 40 characters, not bytes. "Время отклика" has 13 characters but 25 bytes in
// UTF-8, so counting bytes would add 15 spaces instead of 27 and break the column.
TEST(RowsTest, MarksAndPaddingByCharacters) {
  std::ostringstream out;
  printGreen(out, "Время отклика", "12 ms");
  printRed(out, "Достижимо", "");
  printGreen(out, "Доступен", "");
  printRed(out, "Пул туннелей", "не заполнен");
  printNeutral(out, "Уровень логирования", "info");
  // Unlike the green and red rows, which end after the label when there is no value, a neutral row
  // keeps its padding and the separating space.
  printNeutral(out, "Файл конфигурации", "");
  EXPECT_EQ(out.str(),
            "  [✓]  Время отклика" + std::string(40 - 13, ' ') + " 12 ms\n"
            "  [✗]  Достижимо\n"
            "  [✓]  Доступен\n"
            "  [✗]  Пул туннелей" + std::string(40 - 12, ' ') + " не заполнен\n"
            "       Уровень логирования" + std::string(40 - 19, ' ') + " info\n"
            "       Файл конфигурации" + std::string(40 - 17, ' ') + " \n");
}

TEST(DisplayHostTest, OnePrefixAtMostThenCut) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"wss://tunnel.vorta.example:8443/ws/egais", "tunnel.vorta.example"},
      {"ws://127.0.0.1:9000/ws/egais", "127.0.0.1"},
      {"https://h.example/x", "h.example"},
      {"http://h.example", "h.example"},
      {"h.example:443", "h.example"},
      {"wss://ws://inner/x", "ws"},  // only the first prefix goes
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(displayHost(c.url), c.want) << c.url;
}

// A trial connection that only records what happens to it.
class RecordingConn : public transport::TunnelConn {
 public:
  // The counters are shared with the fixture because the connection is handed over to the code
  // under test and may be gone by the time the test looks at them.
  explicit RecordingConn(std::shared_ptr<int> closes, std::shared_ptr<int> writes)
      : closes_(std::move(closes)), writes_(std::move(writes)) {}
  Result<std::string> Read() override { return Error::New("not used"); }
  Result<void> WriteText(std::span<const std::string_view>) override {
    ++*writes_;
    return {};
  }
  void Close() override { ++*closes_; }

 private:
  std::shared_ptr<int> closes_;
  std::shared_ptr<int> writes_;
};

// What one call of the dial callback received, kept for the checks made after the run.
struct Dial {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  Clock::duration handshakeTimeout{};
  bool hadDeadline = false;
};

class DiagnoseTest : public ::testing::Test {
 protected:
  // The server knows a single path and answers 404 to others, so a wrongly joined address shows up
  // as a failed UTM check.
  DiagnoseTest() : identity_("diagnose-test-computer"), utm_([](const TestRequest& r) {
    if (r.target == "/info/version") return Script::Reply(200, "4.2.0");
    return Script::Reply(404, "");
  }) {
    dir_ = std::filesystem::temp_directory_path() / ("diagnose-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "vorta-egais.yaml").string();
    // The extra slash is there on purpose: the report must show the address as stored, while the
    // request must not contain a double slash.
    cfg_.utm_url = utm_.URL() + "/";
    cfg_.log_level = "debug";
    cfg_.session.token = "tok-stored";
    cfg_.session.connection_id = "conn-1";
    cfg_.advanced.tunnel_pool = {{"wss://tunnel.vorta.example:8443/ws/egais", "primary", 1}};
    opts_.probeTimeout = 2s;
    opts_.utmHTTPTimeout = 5s;
    opts_.dial = [this](const Ctx& ctx, const std::string& url,
                        const net::WsDialOptions& o) -> transport::TunnelDialResult {
      dials_.push_back({url, o.Headers, o.HandshakeTimeout, ctx->Deadline().has_value()});
      // A non-zero status or a non-empty text makes the dial fail. With both left at their
      // defaults it succeeds, so a failure that carries neither needs a callback of its own.
      if (dialStatus_ != 0 || !dialError_.empty()) return net::WsDialError{Error::New(dialError_), dialStatus_};
      return std::unique_ptr<transport::TunnelConn>(std::make_unique<RecordingConn>(closes_, writes_));
    };
  }
  ~DiagnoseTest() override {
    // The overload with an error code does not throw, and an exception leaving a destructor would
    // end the test program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  struct Outcome {
    int code;
    std::string out;
    std::string err;
  };
  // Works on what is on disk, not on cfg_: a change made after the last save has no effect.
  Outcome run() {
    std::ostringstream out;
    std::ostringstream err;
    int code = diagnose::Run(Context::Background(), path_, out, err, opts_);
    // The response time varies: make it comparable.
    std::string text = std::regex_replace(out.str(), std::regex("\\d+ ms\n"), "N ms\n");
    return {code, text, err.str()};
  }
  void save() { ASSERT_TRUE(config::Save(path_, cfg_)); }

  // Must be in place before save, which wraps the token, and stay the same until Run has read it
  // back.
  platform::ScopedMachineIdentityForTesting identity_;
  TestHttpServer utm_;
  std::filesystem::path dir_;
  std::string path_;
  config::Config cfg_;
  Options opts_;
  std::vector<Dial> dials_;
  int dialStatus_ = 0;
  std::string dialError_;
  std::shared_ptr<int> closes_ = std::make_shared<int>(0);
  std::shared_ptr<int> writes_ = std::make_shared<int>(0);
};

// Builds the expected column with the same width as the printed rows, 40 characters.
std::string pad(const std::string& s) { return PadRight(s, 40); }

TEST_F(DiagnoseTest, EverythingUp) {
  save();
  // The cloud check prints the host alone, without port and path, though the full URL is dialled.
  auto o = run();
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "УТМ (" + utm_.URL() + "/)\n"
            "  [✓]  Доступен\n"
            "  [✓]  " + pad("Версия") + " 4.2.0\n"
            "  [✓]  " + pad("Время отклика") + " N ms\n"
            "\n"
            "Облако VORTA (tunnel.vorta.example)\n"
            "  [✓]  Достижимо\n"
            "  [✓]  " + pad("WSS-туннель установлен") + " сессия проверки\n"
            "\n"
            "Состояние агента\n"
            "       " + pad("Файл конфигурации") + " " + path_ + "\n"
            "       " + pad("Уровень логирования") + " debug\n"
            "\n"
            "Агент в полном порядке.\n");
  // The URL exactly as stored, the stored token and no connection identifier; closed at once,
  // no frame sent.
  ASSERT_EQ(dials_.size(), 1u);
  EXPECT_EQ(dials_[0].url, "wss://tunnel.vorta.example:8443/ws/egais");
  EXPECT_EQ(dials_[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok-stored"}}));
  // The trial connection is bounded twice: by the handshake timeout in the options and by a
  // deadline on the context.
  EXPECT_EQ(dials_[0].handshakeTimeout, opts_.probeTimeout);
  EXPECT_TRUE(dials_[0].hadDeadline);
  EXPECT_EQ(*closes_, 1);
  EXPECT_EQ(*writes_, 0);
  // The UTM path: trailing "/" removed.
  ASSERT_EQ(utm_.Requests().size(), 1u);
  EXPECT_EQ(utm_.Requests()[0].target, "/info/version");
}

// Interval values that make no sense are reported first, one row each, and fail the verdict;
// the rest of the report is as usual.
TEST_F(DiagnoseTest, SettingsOutOfRangeAreReportedAndFailTheVerdict) {
  cfg_.advanced.reconnect_min_s = -1;
  cfg_.advanced.heartbeat_s = 100000;
  save();
  auto o = run();
  EXPECT_EQ(o.code, 1);
  // Rows keep the order of the settings, not of their assignment, and each names the value the
  // agent will use instead: 1 for the reconnect delay and 30 for the heartbeat.
  EXPECT_TRUE(o.out.starts_with(
      "Конфигурация\n"
      "  [✗]  " + pad("advanced.reconnect_min_s") + " -1 — нужно целое число секунд от 1 до 86400; агент возьмёт 1\n"
      "  [✗]  " + pad("advanced.heartbeat_s") + " 100000 — нужно целое число секунд от 1 до 86400; агент возьмёт 30\n"
      "\n"
      "УТМ (")) << o.out;
  // The other checks pass here, so exit code 1 comes from the settings alone.
  EXPECT_TRUE(o.out.ends_with(pad("Уровень логирования") + " debug\n\nКод выхода: 1\n")) << o.out;
}

TEST_F(DiagnoseTest, UTMDownCloudUp) {
  // A server that answers, but with 503, counts as unavailable, and the status is printed under
  // the row.
  TestHttpServer broken([](const TestRequest&) { return Script::Reply(503, "busy"); });
  cfg_.utm_url = broken.URL();
  cfg_.advanced.no_utm = true;  // checked all the same
  save();
  auto o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out, HasSubstr("УТМ (" + broken.URL() + ")\n  [✗]  Доступен\n    → HTTP 503\n\nОблако VORTA"));
  EXPECT_THAT(o.out, HasSubstr("Состояние агента\n"));
  EXPECT_TRUE(o.out.ends_with("\n\nКод выхода: 1\n"));
  // A failed UTM check must not stop the run: the cloud is still probed once and the agent's state
  // still printed.
  EXPECT_EQ(dials_.size(), 1u);
  EXPECT_EQ(broken.Requests().size(), 1u);
}

// Without an entry there is no host to show, so the heading has no brackets and the row tells the
// user which command fills the pool. The agent's state is left out, as after a failed probe.
TEST_F(DiagnoseTest, EmptyPoolMakesNoConnectionAttempt) {
  cfg_.advanced.tunnel_pool.clear();
  save();
  auto o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.out.ends_with("\n\nОблако VORTA\n"
                              "  [✗]  " + pad("Пул туннелей") + " не заполнен — запустите 'vorta-egais configure'\n"
                              "\n"
                              "Код выхода: 1\n"));
  EXPECT_TRUE(dials_.empty());
}

TEST_F(DiagnoseTest, OnlyTheFirstPoolEntryIsProbedAndItsFailureNames443) {
  // The second entry would serve as a backup, but the diagnosis must not fall back to it: a single
  // dial is expected, to the first URL.
  cfg_.advanced.tunnel_pool = {{"wss://first.example:8443/ws/egais", "primary", 1},
                               {"wss://second.example/ws/egais", "backup", 1}};
  save();
  // Status and text are joined in the details line as "HTTP 401: websocket: bad handshake". The
  // port printed is 443 even though the dialled URL has 8443.
  dialStatus_ = 401;
  dialError_ = "websocket: bad handshake";
  auto o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out, HasSubstr("\n\nОблако VORTA (first.example)\n"
                               "  [✗]  Достижимо\n"
                               "\n"
                               "Не удалось подключиться к first.example:443.\n"
                               "Проверьте интернет-соединение и настройки брандмауэра.\n"
                               "Подробности: HTTP 401: websocket: bad handshake\n"
                               "\n"
                               "Дальнейшие проверки пропущены.\n"
                               "\n"
                               "Код выхода: 1\n"));
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Состояние агента")));
  ASSERT_EQ(dials_.size(), 1u);
  EXPECT_EQ(dials_[0].url, "wss://first.example:8443/ws/egais");
}

TEST_F(DiagnoseTest, ProbeFailureWithoutDetails) {
  save();
  dialError_ = "";
  dialStatus_ = 0;
  // Replaces the fixture's callback, which would take an empty text and status 0 for success. With
  // nothing to tell, the details line must be left out altogether.
  opts_.dial = [](const Ctx&, const std::string&, const net::WsDialOptions&) -> transport::TunnelDialResult {
    return net::WsDialError{Error::New(""), 0};
  };
  auto o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out, HasSubstr("брандмауэра.\n\nДальнейшие проверки пропущены.\n"));
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Подробности")));
}

TEST_F(DiagnoseTest, MissingOrDamagedConfiguration) {
  // The first round has no file, the second a broken one, and both must give the same message. The
  // cast is needed because nullptr and a string literal have no common type for the list to
  // deduce.
  for (const char* content : {static_cast<const char*>(nullptr), "utm_url: [broken\n"}) {
    std::filesystem::remove(path_);
    if (content) std::ofstream(path_) << content;
    auto o = run();
    EXPECT_EQ(o.code, 2);
    // Nothing goes to the normal output, not even a heading, as the configuration is read before
    // the first check.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Файл конфигурации не найден или повреждён: " + path_ +
                         "\nЗапустите 'vorta-egais configure' для первичной настройки.\n");
    EXPECT_TRUE(dials_.empty());
  }
}

// Guards the diagnosis as a read-only command, by the list of names in the directory, the file's
// time of last change and its content.
TEST_F(DiagnoseTest, WritesNothing) {
  save();
  const auto before = std::filesystem::last_write_time(path_);
  std::ifstream f(path_);
  std::stringstream text;
  text << f.rdbuf();
  run();
  // The exact list also catches a stray ".tmp" file or log left beside the configuration.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"vorta-egais.yaml"});
  // Wrapping gives new text on each save, so even saving an unchanged record would show up in the
  // content compared below; the time catches a rewrite with the same bytes.
  EXPECT_EQ(std::filesystem::last_write_time(path_), before);
  std::ifstream g(path_);
  std::stringstream after;
  after << g.rdbuf();
  EXPECT_EQ(after.str(), text.str());
}

}  // namespace
}  // namespace vorta::diagnose
