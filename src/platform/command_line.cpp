#include "platform/command_line.h"

namespace vorta::platform {

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The backslashes in front of a quote are doubled, and the quote itself escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that they do not escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string WindowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = QuoteWindowsArg(program);
  for (const auto& a : args) {
    line += ' ';
    line += QuoteWindowsArg(a);
  }
  return line;
}

}  // namespace vorta::platform
