/*
 * Builds one finished line from a message and its ready-made pairs and hands it to the sink. The
 * level is normalised once, at construction, and kept as a rank that callers are filtered by
 * before write runs. The default sink takes a process-wide lock; a custom one is called without
 * any, so it must cope with concurrent calls itself.
 */
#include "transport/logger.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace vorta::transport {

namespace {

std::string normalizeLevel(std::string_view in) {
  size_t b = 0, e = in.size();
  while (b < e && std::isspace(static_cast<unsigned char>(in[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(in[e - 1]))) --e;
  std::string s(in.substr(b, e - b));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "debug" || s == "info" || s == "warn" || s == "error") return s;
  return "info";
}

void writeStderr(std::string_view line) {
  // One line at a time from the whole process, so lines never mix even past the pipe's atomic size.
  static std::mutex mu;
  std::lock_guard lk(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error but an interrupted call drops the rest of the line.
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string LogText(double v) {
  char buf[64];
  // %g keeps six significant digits: 1234567 is logged as 1.23457e+06.
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

int LevelRank(std::string_view level) {
  if (level == "info") return 1;
  if (level == "warn") return 2;
  if (level == "error") return 3;
  return 0;
}

Logger::Logger(std::string_view level) : Logger(level, nullptr, nullptr) {}

// rank_ is computed from level_, so level_ has to stay declared before it in the class.
Logger::Logger(std::string_view level, Sink sink, std::function<SysTime()> clock)
    : level_(normalizeLevel(level)),
      rank_(LevelRank(level_)),
      sink_(sink ? std::move(sink) : Sink(writeStderr)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {}

void Logger::write(std::string_view level, std::string_view msg, const std::string& pairs) const {
  std::string line;
  line.reserve(32 + msg.size() + pairs.size());
  line += '[';
  line += FormatLocalDateTime(clock_());
  line += "] ";
  line += level;
  // Pads the level to five characters, the length of "debug" and "error", so messages line up.
  for (size_t i = level.size(); i < 5; ++i) line += ' ';
  line += ' ';
  line += msg;
  if (!pairs.empty()) {
    line += "  ";
    line += pairs;
  }
  line += '\n';
  sink_(line);
}

}  // namespace vorta::transport
