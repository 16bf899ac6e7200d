#pragma once
// The agent's one levelled line logger. Lines look like
//   [2026-12-15 02:48:15] warn  сообщение  err=text key=value
// written to standard error in one write each. A line below the level costs two rank look-ups:
// nothing is formatted for it. Values often come from outside (an identifier from the cloud, an
// error text from the UTM): their control characters are written escaped ("\n", "\x1b"), so
// one event is always exactly one line.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace vorta::transport {

// Default textual form of a logged value.
inline std::string LogText(std::string_view v) { return std::string(v); }
inline std::string LogText(const std::string& v) { return v; }
inline std::string LogText(const char* v) { return v ? std::string(v) : std::string("<nil>"); }
inline std::string LogText(bool v) { return v ? "true" : "false"; }
inline std::string LogText(const Error& e) { return e.Message(); }
std::string LogText(double v);
template <class Rep, class Period>
std::string LogText(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
std::string LogText(T v) {
  return std::to_string(v);
}

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // level is trimmed and lower-cased; anything but debug/info/warn/error gives "info".
  explicit Logger(std::string_view level);
  // For tests: lines go to sink instead of standard error; clock gives the time.
  Logger(std::string_view level, Sink sink, std::function<SysTime()> clock = nullptr);

  const std::string& Level() const { return level_; }

  template <class... KV>
  void Debug(std::string_view msg, const KV&... kv) const { emit(0, "debug", msg, kv...); }
  template <class... KV>
  void Info(std::string_view msg, const KV&... kv) const { emit(1, "info", msg, kv...); }
  template <class... KV>
  void Warn(std::string_view msg, const KV&... kv) const { emit(2, "warn", msg, kv...); }
  template <class... KV>
  void Error(std::string_view msg, const KV&... kv) const { emit(3, "error", msg, kv...); }

  bool Enabled(int rank) const { return rank >= rank_; }

 private:
  template <class... KV>
  void emit(int rank, std::string_view level, std::string_view msg, const KV&... kv) const {
    if (!Enabled(rank)) return;
    std::string pairs;
    if constexpr (sizeof...(KV) >= 2) {
      appendPairs(pairs, true, kv...);
    }
    write(level, msg, pairs);
  }

  template <class K, class V, class... Rest>
  static void appendPairs(std::string& out, bool first, const K& k, const V& v, const Rest&... rest) {
    if (!first) out += ' ';
    out += LogText(k);
    out += '=';
    AppendOneLine(out, LogText(v));
    if constexpr (sizeof...(Rest) >= 2) appendPairs(out, false, rest...);
    // A lone trailing element is dropped.
  }

  void write(std::string_view level, std::string_view msg, const std::string& pairs) const;

  std::string level_;
  int rank_;
  Sink sink_;
  std::function<SysTime()> clock_;
};

// Rank of a level name: debug 0, info 1, warn 2, error 3; unknown names rank as 0.
int LevelRank(std::string_view level);

}  // namespace vorta::transport
