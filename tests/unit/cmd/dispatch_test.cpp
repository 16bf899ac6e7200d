/*
 * Runs the command dispatcher in-process and checks its exit code and both output streams, along
 * with the layout of the usage text. The dispatch helper passes an argument list, without the
 * program name, to Dispatch with string streams in place of the console. usageText renders the
 * help separately, so the tests compare the dispatcher's output with it instead of repeating the
 * text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/dispatch.h"

namespace vorta::cmd {
namespace {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome dispatch(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = Dispatch(Context::Background(), args, out, err);
  return {code, out.str(), err.str()};
}

std::string usageText() {
  std::ostringstream err;
  PrintUsage(err);
  return err.str();
}

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. For "Я",
// stored as D0 AF, D0 & 0xC0 is 0xC0 and counts, while AF & 0xC0 is 0x80 and does not, so the
// result is 1.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(UsageTest, DescriptionsStartInOneColumn) {
  std::istringstream in(usageText());
  std::string line;
  int commandLines = 0;
  while (std::getline(in, line)) {
    if (line.rfind("  ", 0) != 0) continue;
    ++commandLines;
    // This command is wider than the padded column, so its description cannot start at index 53;
    // three spaces after it are checked instead.
    if (line.find("start chz") != std::string::npos) {
      EXPECT_NE(line.find("[--thumbprint H]   Активировать подписание True API."), std::string::npos);
      continue;
    }
    // Two spaces, then the command padded to 51 characters, then the description.
    size_t end = line.find_last_not_of(' ', 52);
    // Indent 2 plus width 51 puts the description at index 53. Index 52 must still be blank, so a
    // command may take at most 50 characters.
    ASSERT_NE(line[53], ' ') << line;
    EXPECT_EQ(line[52], ' ') << line;
    EXPECT_LT(codePoints(line.substr(0, end + 1)), 53u) << line;
  }
  EXPECT_EQ(commandLines, 18);
}

TEST(UsageTest, HeadersAndOrder) {
  std::string u = usageText();
  const char* inOrder[] = {"Использование:\n",
                           "  vorta-egais run ",
                           "Мастер первичной настройки.\n",
                           "  vorta-egais version ",
                           "Версия.\n\nУправление службой Windows (от имени администратора):\n",
                           "  vorta-egais service status ",
                           "\n\nЧестный знак (ЧЗ — ГИС МТ):\n",
                           "  vorta-egais status chz ",
                           "\n\nОбщие параметры:\n",
                           "  --config PATH ",
                           "Альтернативный путь к файлу конфигурации.\n"};
  size_t pos = 0;
  for (const char* piece : inOrder) {
    size_t at = u.find(piece, pos);
    ASSERT_NE(at, std::string::npos) << piece;
    // The next search starts at the match, not after it: pieces must come in this order but may
    // overlap.
    pos = at;
  }
}

TEST(DispatchTest, HelpAndVersion) {
  for (auto args : std::vector<std::vector<std::string>>{{"help"}, {"-h"}, {"--help"}, {"help", "extra"}}) {
    auto o = dispatch(args);
    EXPECT_EQ(o.code, 0);
    // Help goes to the error stream yet exits with 0; an unknown command prints the same text
    // after its message and exits with 2.
    EXPECT_EQ(o.err, usageText());
    EXPECT_EQ(o.out, "");
  }
  for (auto args : std::vector<std::vector<std::string>>{{"version"}, {"-v"}, {"--version"}, {"version", "x"}}) {
    auto o = dispatch(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out.rfind("vorta-egais 0.6.0\nСреда выполнения:  ", 0), 0u) << o.out;
#if defined(_WIN32)
    EXPECT_NE(o.out.find(" windows/amd64\n"), std::string::npos) << o.out;
#else
    EXPECT_NE(o.out.find(" linux/amd64\n"), std::string::npos) << o.out;
#endif
    EXPECT_EQ(o.err, "");
  }
}

TEST(DispatchTest, UnknownCommands) {
  // Matching is exact: case counts, an empty word is unknown, and --config is refused as the first
  // word although the usage text lists it.
  for (std::string word : {"RUN", "Run", "--run", "", "--config"}) {
    auto o = dispatch({word, "x.yaml"});
    EXPECT_EQ(o.code, 2) << word;
    EXPECT_EQ(o.err, "Неизвестная команда: " + word + "\n\n" + usageText());
  }
}

TEST(DispatchTest, SubcommandRouters) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"start"}, "Использование: vorta-egais start chz [--sandbox] [--inn N] [--thumbprint H]\n"},
      {{"stop"}, "Использование: vorta-egais stop chz\n"},
      {{"status"}, "Использование: vorta-egais status chz\n"},
      {{"start", "foo"}, "Неизвестная подкоманда: foo\nДоступно: chz\n"},
      {{"stop", "CHZ"}, "Неизвестная подкоманда: CHZ\nДоступно: chz\n"},
  };
  for (const auto& c : cases) {
    auto o = dispatch(c.args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
}  // namespace vorta::cmd
