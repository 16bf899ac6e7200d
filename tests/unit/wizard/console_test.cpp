/*
 * Drives Console over in-memory inputs and checks how bytes become answers. An Input supplies
 * chunks, readLine cuts them at line feeds, and ask and askYesNo write a prompt first and then
 * interpret the line. Three endings are kept apart: the input is over, a read failed, or the
 * context was ended.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "wizard/console.h"

namespace vorta::wizard {
namespace {

using namespace std::chrono_literals;

// Reads every answer until the input ends; ErrInputEnded ends the list.
std::vector<std::string> readAll(const std::string& text) {
  std::istringstream in(text);
  auto input = NewStreamInput(in);
  std::ostringstream out;
  Console con(*input, out);
  std::vector<std::string> got;
  // The bound turns a reader that never reports the end into a test failure instead of a hang; the
  // inputs used here hold at most two lines.
  for (int i = 0; i < 100; ++i) {
    auto line = con.readLine(Context::Background());
    if (!line) {
      EXPECT_TRUE(Is(line.error(), ErrInputEnded)) << line.error().Message();
      return got;
    }
    got.push_back(*line);
  }
  ADD_FAILURE() << "the input never ended";
  return got;
}

// Only the line feed is removed, so "x\r\n" yields "x\r"; trimming is left to ask. A final line
// feed does not start another, empty answer.
TEST(ReadLineTest, LinesAndTheEndOfInput) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      // A last line without its line feed is still an answer.
      {"a\nДА", {"a", "ДА"}},
      {"\n\n", {"", ""}},
      {"x\r\n", {"x\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.input), c.want) << c.input;
}

// Three full buffers and 17 more characters force several refills before the line feed turns up,
// and "next" shows that what follows it is not lost.
TEST(ReadLineTest, LineLongerThanTheBufferIsReadWhole) {
  std::string longLine(3 * Console::kBufferSize + 17, 'k');
  EXPECT_EQ(readAll(longLine + "\nnext\n"), (std::vector<std::string>{longLine, "next"}));
}

// An input that hands out its chunks and then fails.
class FailingInput : public Input {
 public:
  std::vector<std::string> chunks;
  int reads = 0;
  // A chunk is dropped whole even if only n bytes of it were copied, so test chunks have to fit
  // the caller's buffer.
  Result<std::size_t> Read(const Ctx&, char* buf, std::size_t n) override {
    ++reads;
    if (chunks.empty()) return Error::New("i/o error");
    std::string c = chunks.front();
    chunks.erase(chunks.begin());
    std::size_t k = std::min(n, c.size());
    std::copy_n(c.data(), k, buf);
    return k;
  }
};

// The first read brings "1\npart". The second answer starts with "part", needs more and meets the
// error, so the unfinished text is discarded: a half-read answer must not pass for a complete one.
TEST(ReadLineTest, ReadErrorGivesOneEmptyAnswerThenTheInputIsOver) {
  FailingInput in;
  in.chunks = {"1\npart"};
  std::ostringstream out;
  Console con(in, out);
  auto ctx = Context::Background();
  EXPECT_EQ(*con.readLine(ctx), "1");
  auto second = con.readLine(ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "");
  auto third = con.readLine(ctx);
  ASSERT_FALSE(third);
  EXPECT_TRUE(Is(third.error(), ErrInputEnded));
  EXPECT_EQ(in.reads, 2);  // a failed input is not read again
}

TEST(ReadLineTest, EndedContextStopsReading) {
  std::istringstream in("answer\n");
  auto input = NewStreamInput(in);
  std::ostringstream out;
  Console con(*input, out);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the read although a full line is waiting: the stop request wins over
  // available input.
  cancel();
  auto line = con.readLine(ctx);
  ASSERT_FALSE(line);
  EXPECT_TRUE(Is(line.error(), ErrInterrupted));
}

TEST(AskTest, PromptIsWrittenAndAnswerTrimmed) {
  std::istringstream in("  http://localhost:8090 \r\n Д \n");
  auto input = NewStreamInput(in);
  std::ostringstream out;
  Console con(*input, out);
  auto ctx = Context::Background();
  EXPECT_EQ(*con.ask(ctx, "URL: "), "http://localhost:8090");
  EXPECT_TRUE(*con.askYesNo(ctx, "Использовать его? [Y/n] "));
  // Compared before the third question, whose prompt would otherwise be in the output too.
  EXPECT_EQ(out.str(), "URL: Использовать его? [Y/n] ");
  auto third = con.askYesNo(ctx, "ещё? [Y/n] ");
  ASSERT_FALSE(third);  // the end of input is not an empty "yes"
  EXPECT_TRUE(Is(third.error(), ErrInputEnded));
}

}  // namespace
}  // namespace vorta::wizard
