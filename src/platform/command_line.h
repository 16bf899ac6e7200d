#pragma once
// A Windows command line from an argument vector. A Windows program gets one command line and
// splits it itself (the C runtime's rules): an argument is quoted when it is empty or holds a
// space, tab, line feed, vertical tab or double quote; inside quotes a double quote is written
// as \" and a run of backslashes is doubled where it ends in front of a double quote (also the
// closing one). The program's own name is quoted the same way (it may hold spaces).

#include <string>
#include <string_view>
#include <vector>

namespace vorta::platform {

std::string QuoteWindowsArg(std::string_view arg);

std::string WindowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace vorta::platform
