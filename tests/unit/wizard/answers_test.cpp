/*
 * Checks the functions that turn a typed answer into a value: a yes or no, a menu number, a log
 * level. They are called directly on literals, with no console involved. parseYes takes the
 * meaning of an empty answer as a flag, and emptyMeansYes derives such a flag from the prompt
 * text.
 */
#include <gtest/gtest.h>

#include "wizard/answers.h"

namespace vorta::wizard {
namespace {

TEST(ParseYesTest, Answers) {
  struct Case {
    const char* answer;
    // Counts only when nothing is left after trimming. Rows with a non-empty answer that expect a
    // no set it to true, so their result cannot come from the default.
    bool emptyIsYes;
    bool want;
  } cases[] = {
      {"y", false, true},     {"Y", false, true},      {"yes", false, true},  {"YES", false, true},
      {"  yes  ", false, true}, {"д", false, true},    {"Д", false, true},    {"да", false, true},
      {"ДА", false, true},    {"Да", false, true},     {"дА", false, true},   {"\tД\r", false, true},
      {"", true, true},       {"   ", true, true},     {"", false, false},    {"  ", false, false},
      {"n", true, false},     {"no", true, false},     {"нет", true, false},  {"Н", true, false},
      {"yess", true, false},  {"д а", true, false},    {"1", true, false},    {"ok", true, false},
      {"\xC2\xA0" "да\xC2\xA0", false, true},  // no-break spaces around the word
  };
  for (const auto& c : cases) EXPECT_EQ(parseYes(c.answer, c.emptyIsYes), c.want) << "[" << c.answer << "]";
}

TEST(ParseYesTest, DefaultFollowsThePrompt) {
  EXPECT_TRUE(emptyMeansYes("Использовать его? [Y/n] "));
  EXPECT_TRUE(emptyMeansYes("Установить и запустить службу сейчас? [Y/n] "));
  EXPECT_FALSE(emptyMeansYes("Использовать этот адрес всё равно, без EGAIS/УТМ? [y/N] "));
  EXPECT_FALSE(emptyMeansYes("[Y/n]"));
}

// Ё lies outside the range А to Я, and from Р on the UTF-8 lead byte changes as well (D0 A0
// becomes D1 80), so adding one offset to one byte would not pass.
TEST(NormalizeAnswerTest, LowerCasesTheWholeCyrillicAlphabet) {
  EXPECT_EQ(normalizeAnswer(" АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ "), "абвгдеёжзийклмнопрстуфхцчшщъыьэюя");
  EXPECT_EQ(normalizeAnswer("MiXeD Ура"), "mixed ура");
}

// Valid numbers run from 1 to count, so with 3 both 0 and 4 are refused. Twenty nines overflow 64
// bits and must give no value, not a wrapped one.
TEST(ParseChoiceTest, WholeNumberInRange) {
  struct Case {
    const char* answer;
    int count;
    std::optional<int> want;
  } cases[] = {
      {"1", 3, 1},          {"3", 3, 3},           {" 2 ", 3, 2},         {"02", 3, 2},
      {"0", 3, std::nullopt}, {"4", 3, std::nullopt}, {"-1", 3, std::nullopt}, {"+1", 3, std::nullopt},
      {"", 3, std::nullopt},  {"a", 3, std::nullopt}, {"1a", 3, std::nullopt}, {"1 2", 3, std::nullopt},
      {"1.0", 3, std::nullopt}, {"99999999999999999999", 3, std::nullopt}, {"２", 3, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseChoice(c.answer, c.count), c.want) << "[" << c.answer << "]";
}

// The level is chosen by number only: typing the name "debug" is refused.
TEST(ParseLogLevelTest, NumbersAndDefault) {
  struct Case {
    const char* answer;
    std::optional<std::string> want;
  } cases[] = {
      {"", "info"},  {"1", "info"},  {" 2 ", "debug"}, {"3", "warn"},          {"4", "error"},
      {"5", std::nullopt}, {"0", std::nullopt}, {"debug", std::nullopt}, {"один", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLogLevel(c.answer), c.want) << "[" << c.answer << "]";
}

}  // namespace
}  // namespace vorta::wizard
