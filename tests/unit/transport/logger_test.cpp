/*
 * Checks which lines the logger lets through and exactly how they are written. The tests pass in
 * their own sink and clock, so the output can be compared as text without touching a real log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "transport/logger.h"

namespace vorta::transport {
namespace {

// Collects the lines written by the loggers it makes. The sink keeps a pointer to this object, so
// a Capture must outlive its loggers and must not be moved. The clock is fixed at zero.
struct Capture {
  std::vector<std::string> lines;
  Logger make(const std::string& level) {
    return Logger(level, [this](std::string_view l) { lines.emplace_back(l); },
                  [] { return SysTime(std::chrono::seconds(0)); });
  }
};

// Case and surrounding spaces are ignored, and a name that is not one of the four levels falls
// back to "info"; that includes "warning".
TEST(LoggerTest, LevelNamesAreNormalised) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"DEBUG", "debug"}, {" Warn ", "warn"}, {"error", "error"}, {"info", "info"},
               {"warning", "info"}, {"trace", "info"}, {"", "info"}};
  for (const auto& c : cases) EXPECT_EQ(Logger(c.in).Level(), c.want) << c.in;
}

// A logger passes its own level and those above it: "warn" keeps 2 of the 4 lines, "debug" keeps
// all 4.
TEST(LoggerTest, FilterByRank) {
  Capture cap;
  Logger warn = cap.make("warn");
  warn.Debug("d");
  warn.Info("i");
  warn.Warn("w");
  warn.Error("e");
  ASSERT_EQ(cap.lines.size(), 2u);
  Capture all;
  Logger debug = all.make("debug");
  debug.Debug("d");
  debug.Info("i");
  debug.Warn("w");
  debug.Error("e");
  EXPECT_EQ(all.lines.size(), 4u);
}

TEST(LoggerTest, LineShape) {
  Capture cap;
  Logger log = cap.make("debug");
  log.Info("туннель установлен");
  log.Warn("m", "err", Error::New("boom"), "n", 3);
  // The key "b" has no value, so it is left out of the line instead of being printed half.
  log.Info("x", "a", 1, "b");
  log.Warn("m", "path", "a b");
  log.Error("e", "ok", true, "after", std::chrono::seconds(60));
  log.Debug("d");
  ASSERT_EQ(cap.lines.size(), 6u);
  // The time is local; check everything after it.
  auto tail = [](const std::string& l) {
    // A bracket, 19 characters of time and "] " take up 22 characters, so the bracket closes at 20
    // and the text starts at 22. Level names are padded to five characters, which is why "info" is
    // followed by two spaces and "error" by one.
    EXPECT_EQ(l.front(), '[');
    EXPECT_EQ(l.find("] "), 20u) << l;
    return l.substr(22);
  };
  EXPECT_EQ(tail(cap.lines[0]), "info  туннель установлен\n");
  EXPECT_EQ(tail(cap.lines[1]), "warn  m  err=boom n=3\n");
  EXPECT_EQ(tail(cap.lines[2]), "info  x  a=1\n");
  EXPECT_EQ(tail(cap.lines[3]), "warn  m  path=a b\n");
  EXPECT_EQ(tail(cap.lines[4]), "error e  ok=true after=1m0s\n");
  EXPECT_EQ(tail(cap.lines[5]), "debug d\n");
}

// Values from outside cannot split a line or hide in it: control characters and the Unicode line
// breaks are written escaped; spaces, "=" and backslashes stay as they are.
TEST(LoggerTest, AValueIsAlwaysOneLine) {
  Capture cap;
  Logger log = cap.make("info");
  log.Warn("m", "doc_id", "a\nb\r\tc", "err", Error::New("x\x1b[31my\x7f"), "u", "p\u2028q\u2029r\u0085s", "keep",
           "C:\\dir a=b, ok");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].substr(22),
            "warn  m  doc_id=a\\nb\\r\\tc err=x\\x1b[31my\\x7f u=p\\u2028q\\u2029r\\u0085s keep=C:\\dir a=b, ok\n");
}

// A value whose textual form counts how often it was rendered.
struct Counted {
  // A pointer, so that copies made on the way into the logger still count in the same place.
  std::atomic<int>* n;
};
// Lives in the same namespace as Counted, so argument-dependent lookup can find it from the
// logger's code.
std::string LogText(const Counted& c) {
  ++*c.n;
  return "c";
}

// A line below the level must cost neither a rendering nor a clock reading; a line that is written
// costs exactly one of each.
TEST(LoggerTest, SuppressedLineRendersNothing) {
  std::atomic<int> renders{0};
  std::atomic<int> clockReads{0};
  Logger log("error", [](std::string_view) {},
             [&] {
               ++clockReads;
               return SysTime{};
             });
  log.Info("x", "k", Counted{&renders});
  EXPECT_EQ(renders.load(), 0);
  EXPECT_EQ(clockReads.load(), 0);
  log.Error("x", "k", Counted{&renders});
  EXPECT_EQ(renders.load(), 1);
  EXPECT_EQ(clockReads.load(), 1);
}

}  // namespace
}  // namespace vorta::transport
