// Whole runs of the wizard, scripted answer by answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "fixture.h"

namespace vorta::wizard::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Restarts the search one position past each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The tests use it to tell how often a prompt or refusal was printed, where
// HasSubstr would only show that it appeared.
size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Adds nothing to the fixture except the suite name. GoogleTest builds a new object for each test,
// so a test may change opts_ or path_ freely, but the passes of a loop inside one test share that
// object and the file at path_.
class WizardTest : public WizardFixture {};

TEST_F(WizardTest, FullRunWithOneFoundUTM) {
  // The answers are consumed in prompt order: take the found UTM, activation code, empty line for
  // the default log level, "n" for the service. A prompt added or moved in the wizard shifts the
  // meaning of all later answers in these scripts.
  auto o = configure({}, std::string("Д\n") + kGoodCode + "\n\nn\n");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");

  const std::string utm = localUTM();
  std::string want;
  want += hdr("Шаг 1 из 4 — Поиск УТМ") + "\n";
  want += "Ищем УТМ на стандартных портах...\n\n";
  want += "  [✓]  " + PadRight(utm, 30) + " УТМ найден  (v4.2.0)\n\n";
  want += "УТМ обнаружен по адресу " + utm + ".\n";
  want += "Использовать его? [Y/n] ";
  // The prompt above ends without a newline and the scripted answer is not echoed, so the next
  // header follows it directly in the captured text.
  want += hdr("Шаг 2 из 4 — Проверка") + "\n";
  want += chk(true, "УТМ доступен", utm + "  (v4.2.0)");
  want += chk(true, "Подключение к облаку VORTA", "127.0.0.1");
  want += "Код активации агента (из личного кабинета VORTA): ";
  want += chk(true, "Активация агента", "conn-42");
  want += "\nВсё в порядке. Готовы продолжить.\n\n";
  want += hdr("Шаг 3 из 4 — Логирование") + "\n";
  want += "Уровень детализации логов:\n\n"
          "  [1]  info   — обычный режим (рекомендуется)\n"
          "  [2]  debug  — расширенная диагностика (большой объём)\n"
          "  [3]  warn   — только предупреждения и ошибки\n"
          "  [4]  error  — только ошибки\n\n"
          "Выберите [1-4, по умолчанию 1]: ";
  want += hdr("Шаг 4 из 4 — Установка службы Windows") + "\n";
  want += "Агент может работать как служба Windows — запускаться автоматически\n"
          "при старте компьютера и перезапускаться после сбоев.\n\n"
          "Для установки службы нужны права администратора.\n\n"
          "Установить и запустить службу сейчас? [Y/n] "
          "\nСлужба не установлена. Чтобы установить позже:\n"
          "    vorta-egais.exe service install\n\n"
          "Или запустите агент в текущей сессии (без службы):\n"
          "    vorta-egais.exe run\n";
  want += hdr("Настройка завершена ✓");
  want += "\nПолезные команды:\n\n"
          "  vorta-egais.exe validate                         Проверить состояние\n"
          "  vorta-egais.exe configure --reset-utm-url        Если изменился порт УТМ\n"
          "  vorta-egais.exe service status                   Состояние службы Windows\n"
          "  vorta-egais.exe service stop / start             Управление службой\n\n"
          "Файл конфигурации: " + path_ + "\n\n";
  // The whole transcript is compared, not fragments, so any change in wording, spacing or step
  // order shows up here first. The other tests mostly look for the pieces they care about.
  EXPECT_EQ(o.out, want);

  auto cfg = saved();
  EXPECT_EQ(cfg.utm_url, utm);
  EXPECT_EQ(cfg.log_level, "info");
  EXPECT_FALSE(cfg.advanced.no_utm);
  EXPECT_EQ(cfg.advanced.activation_url, cloud_.URL());
  // The connection id stored here is the same conn-42 that the activation line printed, so the
  // display and the saved session come from one cloud reply.
  EXPECT_EQ(cfg.session, (config::Session{"tok-new", "conn-42", "comp-7", "030000000042", "2030-01-01T00:00:00Z"}));
  ASSERT_EQ(cfg.advanced.tunnel_pool.size(), 1u);
  EXPECT_EQ(cfg.advanced.tunnel_pool[0], (config::TunnelPoolEntry{"wss://t1.example/ws/egais", "primary", 2}));
  // The fresh configuration's defaults.
  EXPECT_EQ(cfg.advanced.reconnect_min_s, 1);
  EXPECT_EQ(cfg.advanced.reconnect_max_s, 60);
  EXPECT_EQ(cfg.advanced.heartbeat_s, 30);
  EXPECT_EQ(cfg.advanced.scrape_interval_s, 10);
  // The token is wrapped on disk.
  EXPECT_THAT(fileText(), Not(HasSubstr("tok-new")));

  auto sent = activations();
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the dumps of the complete body means an extra field in the request fails the test
  // just as a missing one does.
  EXPECT_EQ(sent[0].dump(), nlohmann::json({{"code", kGoodCode}, {"agent_version", "0.6.0"}}).dump());
  EXPECT_TRUE(service_.calls.empty());
}

TEST_F(WizardTest, YesAnswersTakeTheFoundUTM) {
  // Yes is accepted in Russian and English, in either case and with spaces around it. The empty
  // line counts as yes because the prompt's default is the capital Y.
  for (const char* yes : {"Д", "ДА", "  yes  ", "", "y", "Да "}) {
    // Without the removal, saved() could read the file left by the preceding pass and hide a run
    // that wrote nothing.
    std::filesystem::remove(path_);
    auto o = configure({}, std::string(yes) + "\n" + kGoodCode + "\n\nn\n");
    ASSERT_EQ(o.code, 0) << "[" << yes << "] " << o.out << o.err;
    EXPECT_THAT(o.out, Not(HasSubstr("Введите URL УТМ вручную"))) << yes;
    EXPECT_EQ(saved().utm_url, localUTM()) << yes;
  }
}

TEST_F(WizardTest, NoAnswersLeadToTheManualEntryAndEndOfInputAborts) {
  // "q" is neither yes nor no in any language, yet it is taken as a refusal: at this prompt,
  // whatever is not recognised as yes leads on to the manual entry.
  for (const char* no : {"n", "нет", "НЕТ", "q"}) {
    auto o = configure({}, std::string(no) + "\n");
    EXPECT_EQ(o.code, 1) << no;
    // Declining the found UTM gives the same "not found" text as an empty scan, because both paths
    // end in the manual entry. The script then runs out at the URL prompt, which aborts the run.
    EXPECT_THAT(o.out, HasSubstr("[✗]  УТМ не найден на стандартных портах.\n\nВозможные причины:\n"
                                 "  • Служба УТМ не запущена\n"
                                 "  • Используется нестандартный порт\n"
                                 "  • УТМ слушает не на localhost (нестандартная конфигурация)\n\n"
                                 "Введите URL УТМ вручную (например, http://localhost:8090)\n"
                                 "или нажмите Ctrl-C для отмены: "));
    EXPECT_EQ(o.err, "\nНастройка прервана: стандартный ввод закончился — конфигурация не сохранена\n");
    EXPECT_FALSE(fileExists());
  }
}

TEST_F(WizardTest, SeveralFoundAsksForANumberUntilItIsInRange) {
  TestHttpServer second(utmVersion);
  // The order of the ports fixes the numbering in the menu: utm_ becomes [1] and second becomes
  // [2].
  opts_.utmPorts = {utm_.Port(), second.Port()};
  // With two entries, 0 is below the range, 3 above it, "abc" is no number, and the empty line is
  // refused because this prompt has no default. " 2 " is trimmed and accepted, which leaves
  // exactly four refusals.
  auto o = configure({}, std::string("0\n3\nabc\n\n 2 \n") + kGoodCode + "\n\nn\n");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const std::string u1 = localUTM();
  const std::string u2 = "http://localhost:" + std::to_string(second.Port());
  EXPECT_THAT(o.out, HasSubstr("Обнаружено несколько УТМ:\n\n"
                               "  [1]  " + PadRight(u1, 25) + " v4.2.0\n"
                               "  [2]  " + PadRight(u2, 25) + " v4.2.0\n\n"
                               "Выберите номер УТМ для подключения [1-2]: "));
  EXPECT_EQ(count(o.out, "Неверный номер. Попробуйте ещё раз.\n"), 4u);
  EXPECT_EQ(saved().utm_url, u2);
}

TEST_F(WizardTest, SeveralFoundEndsAtTheEndOfInput) {
  TestHttpServer second(utmVersion);
  opts_.utmPorts = {utm_.Port(), second.Port()};
  // The last answer has no newline but still counts as an answer, so both "5" and "x" are refused
  // before the end of input aborts the run.
  auto o = configure({}, "5\nx");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(count(o.out, "Неверный номер."), 2u);
  EXPECT_THAT(o.err, HasSubstr("стандартный ввод закончился"));
  EXPECT_FALSE(fileExists());
}

TEST_F(WizardTest, ManualEntryRefusesUntilAUTMAnswers) {
  // Replies with status 200 but with a body that is not a UTM's, so a successful HTTP exchange
  // alone must not pass as a found UTM.
  TestHttpServer notUTM([](const TestRequest&) { return Script::Reply(200, "<html>router</html>"); });
  const int closed = closedPort();
  // Nothing listens on the only scanned port, so the run goes straight to the manual entry without
  // a Y/n question first.
  opts_.utmPorts = {closed};
  const std::string deadURL = "http://127.0.0.1:" + std::to_string(closedPort());
  const std::string script = "\n"                      // empty
                             "localhost:8080\n"        // no scheme
                             "HTTP://localhost:8080\n" // the scheme is case-sensitive
                             + notUTM.URL() + "\n"     // answers, but not a UTM
                             "\n"                      // [y/N]: empty is no
                             + deadURL + "\n"          // does not answer
                             "нет\n"
                             " " + utm_.URL() + "/ \n" + kGoodCode + "\n\nn\n";
  auto o = configure({}, script);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // The script holds two empty lines, but only the first lands on the URL prompt. The second
  // answers the [y/N] question, where it means no.
  EXPECT_EQ(count(o.out, "URL не может быть пустым.\n"), 1u);
  EXPECT_EQ(count(o.out, "URL должен начинаться с http:// или https://\n"), 2u);
  EXPECT_THAT(o.out, HasSubstr("По адресу " + notUTM.URL() + " что-то отвечает, но это не похоже на УТМ.\n"
                               "Использовать этот адрес всё равно, без EGAIS/УТМ? [y/N] "
                               "Введите URL УТМ вручную"));
  EXPECT_THAT(o.out, HasSubstr("УТМ по адресу " + deadURL + " не отвечает: "));
  EXPECT_THAT(o.out, HasSubstr("УТМ найден (v4.2.0).\n"));
  // Six URL prompts: the empty line, two rejected schemes, the server that is no UTM, the dead
  // address and finally the good one. The two [y/N] confirmations are separate questions and do
  // not add to the count.
  EXPECT_EQ(count(o.out, "Введите URL УТМ вручную (например, http://localhost:8090)\n"), 6u);
  // Stored as typed (trimmed); the check uses it without the trailing "/".
  EXPECT_THAT(o.out, HasSubstr(chk(true, "УТМ доступен", utm_.URL() + "  (v4.2.0)")));
  auto cfg = saved();
  EXPECT_EQ(cfg.utm_url, utm_.URL() + "/");
  EXPECT_FALSE(cfg.advanced.no_utm);
}

TEST_F(WizardTest, UnverifiedAddressThatDoesNotAnswerFailsTheCheck) {
  opts_.utmPorts = {closedPort()};
  const std::string deadURL = "http://127.0.0.1:" + std::to_string(closedPort());
  // Answering yes accepts the address despite the failed probe, but only for the moment: step 2
  // probes it again and stops the run there.
  auto o = configure({}, deadURL + "\nД\n");
  EXPECT_EQ(o.code, 1);
  // The detail is built as "(v" plus the version plus ")". No version was read from the dead
  // address, so it shrinks to "(v)".
  EXPECT_THAT(o.out, HasSubstr(chk(false, "УТМ доступен", deadURL + "  (v)") + "\nУТМ перестал отвечать по адресу " +
                               deadURL + ".\n"));
  EXPECT_EQ(o.err, "\nНастройка прервана: УТМ недоступен\n");
  EXPECT_FALSE(fileExists());
  // The UTM check comes before activation, so a dead UTM ends the run without sending an
  // activation request.
  EXPECT_TRUE(activations().empty());
}

TEST_F(WizardTest, NoUTMModeNeverTouchesTheUTM) {
  // With --no-utm there is no UTM question, so the script starts at the activation code. "2" then
  // selects debug and "n" declines the service.
  auto o = configure({"--no-utm"}, std::string(kGoodCode) + "\n2\nn\n");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // utm_ is running and would be found by a scan, so zero connections proves that both the search
  // and the check were skipped.
  EXPECT_EQ(utm_.Connections(), 0);
  EXPECT_THAT(o.out, HasSubstr(hdr("Шаг 1 из 4 — Поиск УТМ") +
                               "\nПропущено (--no-utm): настройка без EGAIS/УТМ.\n"
                               "Адрес УТМ: http://localhost:8080 (не проверяется).\n"));
  EXPECT_THAT(o.out, HasSubstr("  [✓]  УТМ пропущен (--no-utm)                  (режим без EGAIS)\n"));
  auto cfg = saved();
  EXPECT_TRUE(cfg.advanced.no_utm);
  // The default address is still written, although it was not checked, and no_utm is what marks
  // the configuration as running without a UTM.
  EXPECT_EQ(cfg.utm_url, "http://localhost:8080");
  EXPECT_EQ(cfg.log_level, "debug");
  EXPECT_EQ(cfg.session.token, "tok-new");
}

TEST_F(WizardTest, CloudThatCannotBeReachedEndsTheWizard) {
  // The cloud is dialled before the code is asked for. With a closed port the run ends there, and
  // the scripted code stays unread, as the missing prompt below confirms.
  opts_.cloudPort = closedPort();
  auto o = configure({"--no-utm"}, std::string(kGoodCode) + "\n\nn\n");
  EXPECT_EQ(o.code, 1);
  const std::string port = std::to_string(opts_.cloudPort);
  EXPECT_THAT(o.out, HasSubstr(chk(false, "Подключение к облаку VORTA", "127.0.0.1") +
                               "\nНе удалось подключиться к 127.0.0.1.\n"
                               "Проверьте интернет-соединение и настройки брандмауэра.\n"
                               "Агенту требуется исходящий HTTPS к 127.0.0.1:" + port + ".\n\n"
                               "Подробности: dial tcp 127.0.0.1:" + port));
  EXPECT_EQ(o.err, "\nНастройка прервана: облако недоступно\n");
  EXPECT_THAT(o.out, Not(HasSubstr("Код активации")));
  EXPECT_FALSE(fileExists());
}

TEST_F(WizardTest, ActivationURLWithoutHostFailsTheCloudCheck) {
  config::Config old;
  config::applyDefaults(old);
  // A path without scheme or host. The file's value is used because --reset-utm-url loads the
  // existing configuration; a run without that option would not need this file.
  old.advanced.activation_url = "/no/host/here";
  writeConfig(old);
  auto o = configure({"--reset-utm-url", "--no-utm"}, "");
  EXPECT_EQ(o.code, 1);
  // With no host to show, the check line ends right after its label and the sentence below it has
  // an empty name before the full stop.
  EXPECT_THAT(o.out, HasSubstr("  [✗]  Подключение к облаку VORTA\n\nНе удалось подключиться к .\n"));
  EXPECT_THAT(o.out, HasSubstr("Подробности: invalid activation_url: \"/no/host/here\"\n"));
  EXPECT_EQ(o.err, "\nНастройка прервана: облако недоступно\n");
}

TEST_F(WizardTest, RefusedActivationAsksAgainAndNeverShowsTheCode) {
  const std::string leaky = "LEAKY-CODE-77";
  // The queued reply serves the first activation request only, and its body repeats the code that
  // was sent. The next two codes get the cloud's usual handling: "wrong" is refused and kGoodCode
  // accepted.
  queueCloudReply(Script::Reply(500, "internal error for code " + leaky));
  auto o = configure({"--no-utm"}, leaky + "\nwrong\n" + kGoodCode + "\n\nn\n");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr(chk(false, "Активация агента", "invalid_code")));
  // The server's text is shown for diagnosis, but the code inside it must be replaced by ***.
  // Printing the error body unmasked would put the activation code on the screen.
  EXPECT_THAT(o.out, HasSubstr(
                         chk(false, "Активация агента",
                             "post /activate-egais-agent: HTTP 500: internal error for code ***")));
  EXPECT_THAT(o.out, HasSubstr(chk(true, "Активация агента", "conn-42")));
  EXPECT_EQ(count(o.out, "Код активации агента (из личного кабинета VORTA): "), 3u);
  EXPECT_THAT(o.out + o.err, Not(HasSubstr(leaky)));
  // Server errors and refusals both lead back to the prompt, so three codes give three prompts and
  // three requests.
  EXPECT_EQ(activations().size(), 3u);
}

TEST_F(WizardTest, ActivationOutcomes) {
  struct Case {
    const char* name;
    std::string reply;
    // Detail expected on the failed activation line. All three replies have status 200, so the
    // outcome depends on the body: even "valid":true is a failure when no token comes with it.
    std::string wantDetail;
  } cases[] = {
      {"valid without token", R"({"valid":true,"connection_id":"c"})", "облако не выдало токен сессии"},
      {"refused without reason", R"({"valid":false})", "код не принят облаком"},
      {"not JSON", "<html>", "decode /activate-egais-agent: invalid JSON"},
  };
  for (const auto& c : cases) {
    queueCloudReply(Script::Reply(200, c.reply));
    auto o = configure({"--no-utm"}, "some-code\n\n");  // then an empty code: give up
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_THAT(o.out, HasSubstr(chk(false, "Активация агента", c.wantDetail))) << c.name;
    EXPECT_EQ(o.err, "\nНастройка прервана: активация не выполнена\n") << c.name;
    EXPECT_FALSE(fileExists()) << c.name;
  }
}

TEST_F(WizardTest, ResetUTMKeepsEverythingElseAndTheSession) {
  config::Config old;
  config::applyDefaults(old);
  // Deliberately different from localUTM(), so that the replaced address is visible in the final
  // comparison.
  old.utm_url = "http://localhost:1";
  old.log_level = "warn";
  old.session = {"old-token", "conn-old", "comp-old", "030000000001", "2029-01-01T00:00:00Z"};
  // The cloud check still runs when only the UTM is being reset, and it takes its address from the
  // file, so the file has to point at the test server.
  old.advanced.activation_url = cloud_.URL();
  old.advanced.tunnel_pool = {{"wss://old.example/ws/egais", "primary", 1}};
  old.chestnyznak.inn = "7701234567";
  writeConfig(old);

  // The answers are: take the found UTM, empty code to keep the saved session, decline the
  // service. The log level is not asked, which is why the headers count three steps instead of
  // four.
  auto o = configure({"--reset-utm-url"}, "д\n\nn\n");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr(hdr("Шаг 1 из 3 — Поиск УТМ")));
  EXPECT_THAT(o.out, HasSubstr(hdr("Шаг 2 из 3 — Проверка")));
  EXPECT_THAT(o.out, HasSubstr(hdr("Шаг 3 из 3 — Установка службы Windows")));
  EXPECT_THAT(o.out, Not(HasSubstr("Уровень детализации логов")));
  EXPECT_THAT(o.out, HasSubstr(chk(true, "Сессия агента сохранена", "conn-old")));
  EXPECT_TRUE(activations().empty());

  config::Config want = old;
  want.utm_url = localUTM();
  // Comparing whole configurations catches any field that the reset drops or returns to its
  // default, not only those set above.
  EXPECT_EQ(saved(), want);
}

TEST_F(WizardTest, ResetUTMWithANewCodeReplacesTheSession) {
  config::Config old;
  config::applyDefaults(old);
  old.session.token = "old-token";
  old.advanced.activation_url = cloud_.URL();
  writeConfig(old);
  // The empty line accepts the found UTM. Entering a code, instead of leaving it empty, activates
  // again even though the file already holds a token.
  auto o = configure({"--reset-utm-url"}, std::string("\n") + kGoodCode + "\nn\n");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(saved().session.token, "tok-new");
}

TEST_F(WizardTest, ResetUTMNeedsAnExistingFile) {
  auto o = configure({"--reset-utm-url"}, "Д\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("\nНастройка прервана: для повторной настройки нужен существующий файл "
                               "конфигурации (" + path_ + "): read config " + path_));
  // The file is read before the first step is announced, so a missing one fails with no output and
  // the scripted answer is not used.
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fileExists());
}

TEST_F(WizardTest, ResetUTMWithoutSessionStillNeedsActivation) {
  config::Config old;
  config::applyDefaults(old);
  old.advanced.activation_url = cloud_.URL();
  writeConfig(old);
  const std::string before = fileText();
  // The first empty line accepts the found UTM, the second is the activation code. With no saved
  // token there is no session to keep, so the empty code aborts here instead of continuing.
  auto o = configure({"--reset-utm-url"}, "\n\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "\nНастройка прервана: активация не выполнена\n");
  // Compares the raw file text, so even a rewrite with equal settings but different text would be
  // noticed.
  EXPECT_EQ(fileText(), before);
}

TEST_F(WizardTest, LogLevelAnswers) {
  struct Case {
    const char* answer;
    const char* want;
    bool unrecognised;
  } cases[] = {{"1", "info", false}, {"2", "debug", false}, {" 3 ", "warn", false}, {"4", "error", false},
               {"", "info", false},  {"5", "info", true},    {"debug", "info", true}};
  for (const auto& c : cases) {
    auto o = configure({"--no-utm"}, std::string(kGoodCode) + "\n" + c.answer + "\nn\n");
    ASSERT_EQ(o.code, 0) << c.answer << o.err;
    // The passes reuse one file. The empty answer follows the pass that saved "error" and still
    // expects info, so a plain configure does not take its default from the earlier file.
    EXPECT_EQ(saved().log_level, c.want) << c.answer;
    // Compares presence with the flag, so the notice must appear for unrecognised answers and must
    // be absent for the others.
    EXPECT_EQ(o.out.find("Не распознано — оставляем info.\n") != std::string::npos, c.unrecognised) << c.answer;
  }
}

TEST_F(WizardTest, ServiceStep) {
  const Error denied = Error::New("access denied");
  // Each case sets the results of the two service calls and expects the calls and text that
  // follow. Start is attempted only after a successful install, and a system without Windows
  // services is passed over with no message.
  struct Case {
    const char* name;
    const char* answer;
    Result<void> install;
    Result<void> start;
    std::vector<std::string> wantCalls;
    std::string wantText;  // what follows the prompt, up to the closing header
  } cases[] = {
      {"installed and started", "\n", Result<void>{}, Result<void>{}, {"install(,)", "start"},
       "[✓] Служба VortaEgais установлена.\n[✓] Служба запущена. Лог-файл: C:\\vorta\\agent.log\n"},
      {"no Windows services", "Д\n", winservice::ErrWindowsOnly, Result<void>{}, {"install(,)"}, ""},
      {"install refused", "yes\n", denied, Result<void>{}, {"install(,)"},
       "\n[✗]  Не удалось установить службу: access denied\n\n"
       "Если запущено НЕ от имени администратора — закройте окно,\n"
       "откройте 'Командная строка' с правами администратора и выполните:\n\n"
       "    vorta-egais.exe service install\n\n"},
      {"start refused", "y\n", Result<void>{}, denied, {"install(,)", "start"},
       "[✓] Служба VortaEgais установлена.\n[✗] Не удалось запустить службу: access denied\n"
       "    Запустите вручную: vorta-egais.exe service start\n"},
      {"no answer left", "", Result<void>{}, Result<void>{}, {},
       "\nСлужба не установлена. Чтобы установить позже:\n    vorta-egais.exe service install\n\n"
       "Или запустите агент в текущей сессии (без службы):\n    vorta-egais.exe run\n"},
  };
  for (const auto& c : cases) {
    service_.calls.clear();
    service_.install = c.install;
    service_.start = c.start;
    // An empty c.answer makes the input end at the service question. That counts as no and still
    // exits with 0, whereas running out of input at an earlier prompt aborts with 1.
    auto o = configure({"--no-utm"}, std::string(kGoodCode) + "\n\n" + c.answer);
    // A refused install or start does not fail the run: the configuration is already saved by
    // then, and the user is told which command to run by hand.
    EXPECT_EQ(o.code, 0) << c.name << o.err;
    EXPECT_EQ(service_.calls, c.wantCalls) << c.name;
    const std::string prompt = "Установить и запустить службу сейчас? [Y/n] ";
    auto at = o.out.find(prompt);
    auto end = o.out.find(hdr("Настройка завершена ✓"));
    // Both positions must be valid before substr uses them. With npos the offset and length would
    // wrap around, and the comparison would mean nothing.
    ASSERT_NE(at, std::string::npos) << c.name;
    ASSERT_NE(end, std::string::npos) << c.name;
    // The slice starts just after the prompt and its length is end minus at minus the prompt's
    // length, so it holds only the service step's own output.
    EXPECT_EQ(o.out.substr(at + prompt.size(), end - at - prompt.size()), c.wantText) << c.name;
    EXPECT_TRUE(fileExists()) << c.name;
  }
}

TEST_F(WizardTest, StopRequestWhileWaitingForAnAnswerSavesNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Passing cancel and ctx makes the run end by cancellation instead of by end of input, so the
  // error names a stop signal where the tests above see the end of standard input.
  auto o = configure({"--no-utm"}, "", cancel, ctx);  // waits at the activation code
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out, HasSubstr("Код активации агента"));
  EXPECT_EQ(o.err, "\nНастройка прервана: получен сигнал остановки — конфигурация не сохранена\n");
  EXPECT_FALSE(fileExists());
}

TEST_F(WizardTest, StopRequestLeavesAnExistingFileAsItWas) {
  config::Config old;
  config::applyDefaults(old);
  old.session.token = "old-token";
  old.advanced.activation_url = cloud_.URL();
  writeConfig(old);
  const std::string before = fileText();
  // The stop comes at the activation question, the last before the save.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Only the UTM question is answered. The new address is already chosen when the stop arrives,
  // yet it must not reach the file, because saving waits until activation is settled.
  auto o = configure({"--reset-utm-url"}, "Д\n", cancel, ctx);
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("получен сигнал остановки — конфигурация не сохранена"));
  EXPECT_EQ(fileText(), before);
}

TEST_F(WizardTest, StopRequestAtTheServiceQuestionSaysTheFileIsSaved) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The code and the default log level are answered, which takes the run past the save to the
  // service question. Unlike the end of input at that place, a stop here exits with 1.
  auto o = configure({"--no-utm"}, std::string(kGoodCode) + "\n\n", cancel, ctx);
  EXPECT_EQ(o.code, 1);
  // The message has to say that the file was written and where, since the user would otherwise
  // assume that an aborted run left nothing behind.
  EXPECT_EQ(o.err, "\nНастройка прервана: получен сигнал остановки — конфигурация уже сохранена в " + path_ + "\n");
  EXPECT_TRUE(service_.calls.empty());
  EXPECT_EQ(saved().session.token, "tok-new");
}

TEST_F(WizardTest, SaveFailureEndsTheWizard) {
  std::ofstream(dir_ / "file") << "x";
  // The parent of this path is a regular file, so it can be neither used nor created as a
  // directory. Saving fails that way whatever permissions the test runs with.
  path_ = (dir_ / "file" / "vorta-egais.yaml").string();
  auto o = configure({"--no-utm"}, std::string(kGoodCode) + "\n\nn\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("\nНастройка прервана: не удалось сохранить конфигурацию: "));
  // The save comes before the service step, so its failure must end the run before a service is
  // offered for a configuration that does not exist.
  EXPECT_THAT(o.out, Not(HasSubstr("Установка службы Windows")));
}

TEST_F(WizardTest, OptionErrorsAndHelp) {
  auto bad = configure({"--no-such-option"}, "");
  // A bad command line has its own exit code, 2, apart from the 1 of an aborted run, and is
  // rejected before the wizard prints anything.
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  auto help = configure({"-h"}, "");
  EXPECT_EQ(help.code, 0);
  // Help goes to the error stream, but asking for it is a success and exits with 0.
  EXPECT_THAT(help.err, HasSubstr("path to vorta-egais.yaml"));
  EXPECT_THAT(help.err, HasSubstr("re-prompt only Step 1 (УТМ)"));
  EXPECT_THAT(help.err, HasSubstr("установить компанейский relay-ключ (X-Relay-Key), выданный оператором"));
}

}  // namespace
}  // namespace vorta::wizard::testing
