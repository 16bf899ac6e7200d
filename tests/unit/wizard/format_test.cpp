/*
 * Pins down the exact text of the wizard's console pieces, the header frame and the check lines,
 * along with host extraction and quoting. The printing functions write to a string stream and the
 * result is compared whole. Widths are counted in characters, so the tables use Cyrillic, where
 * bytes and characters differ.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/text.h"
#include "wizard/format.h"

namespace vorta::wizard {
namespace {

// A leading blank line is kept as an empty element, while the final line feed adds none; that is
// how the header comes to exactly four lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Each letter takes two bytes, so cyrillic(66) is 132 bytes long and would get no padding, or the
// wrong amount, if bytes were counted somewhere.
std::string cyrillic(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "Ж";
  return s;
}

// The first title has 22 characters, which leaves 66 - 22 = 44 spaces. At 66 or more the padding
// is zero and must not go negative.
TEST(HeaderTest, TitleIsPaddedToTheFrameByCharacters) {
  struct Case {
    std::string title;
    std::string wantTitleLine;
  } cases[] = {
      {"Шаг 1 из 4 — Поиск УТМ", "║  Шаг 1 из 4 — Поиск УТМ" + std::string(66 - 22, ' ') + " ║"},
      {cyrillic(66), "║  " + cyrillic(66) + " ║"},
      // Longer than the frame: no padding at all.
      {cyrillic(70), "║  " + cyrillic(70) + " ║"},
      {"", "║  " + std::string(66, ' ') + " ║"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    header(out, c.title);
    auto l = lines(out.str());
    ASSERT_EQ(l.size(), 4u) << c.title;
    EXPECT_EQ(l[0], "");
    std::string bar;
    // Appended in a loop because "═" is three bytes in UTF-8 and the fill constructor of
    // std::string repeats a single char.
    for (int i = 0; i < 66; ++i) bar += "═";
    EXPECT_EQ(l[1], "╔" + bar + "╗");
    EXPECT_EQ(l[2], c.wantTitleLine);
    EXPECT_EQ(l[3], "╚" + bar + "╝");
  }
}

// The border is 1 + 66 + 1 = 68 characters; the title line adds two spaces before the title and
// one after the padding, giving 71.
TEST(HeaderTest, TitleLineIsThreeWiderThanBorders) {
  std::ostringstream out;
  header(out, "Настройка завершена ✓");
  auto l = lines(out.str());
  EXPECT_EQ(CodePoints(l[1]), 68u);
  EXPECT_EQ(CodePoints(l[2]), 71u);
}

// A label of 23 characters gets 17 spaces, then one separating space before the parenthesis. A
// label of 45 keeps just that one space, and an empty detail drops padding and parentheses alike.
TEST(PrintCheckTest, LabelPaddedToFortyCharactersThenDetailInParentheses) {
  struct Case {
    bool ok;
    std::string label, detail, want;
  } cases[] = {
      {true, "УТМ пропущен (--no-utm)", "режим без EGAIS",
       "  [✓]  УТМ пропущен (--no-utm)" + std::string(40 - 23, ' ') + " (режим без EGAIS)\n"},
      {false, "Подключение к облаку VORTA", "license.example",
       "  [✗]  Подключение к облаку VORTA" + std::string(40 - 26, ' ') + " (license.example)\n"},
      {false, "Подключение к облаку VORTA", "", "  [✗]  Подключение к облаку VORTA\n"},
      {true, cyrillic(45), "x", "  [✓]  " + cyrillic(45) + " (x)\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    printCheck(out, c.ok, c.label, c.detail);
    EXPECT_EQ(out.str(), c.want);
  }
}

// The result has no scheme, port, path or IPv6 brackets. Text that begins with a slash is cut at
// its first character, which leaves an empty host.
TEST(HostFromURLTest, BareHostName) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://license.vorta.example:8443/api/v1", "license.vorta.example"},
      {"https://license.vorta.example", "license.vorta.example"},
      {"wss://tunnel.vorta.example/ws/egais", "tunnel.vorta.example"},
      {"http://127.0.0.1:8000/", "127.0.0.1"},
      {"https://[::1]:443/x", "::1"},
      // No scheme: the text itself, cut at the port or the path.
      {"license.vorta.example:443/path", "license.vorta.example"},
      {"license.vorta.example/path", "license.vorta.example"},
      {"license.vorta.example", "license.vorta.example"},
      // Does not parse (bad port): the prefixes are stripped by hand.
      {"https://host.example:port/x", "host.example"},
      {"", ""},
      {"/only/a/path", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hostFromURL(c.url), c.want) << c.url;
}

// The result includes the surrounding quotes, so empty text gives two characters, and a line feed
// becomes a backslash and an n, keeping it on one line.
TEST(QuoteTest, EscapesQuotesAndControls) {
  EXPECT_EQ(quote("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  EXPECT_EQ(quote(""), "\"\"");
}

}  // namespace
}  // namespace vorta::wizard
