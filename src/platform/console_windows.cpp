/*
 * Reads the arguments from the wide command line as UTF-8 and switches the console's input and
 * output to UTF-8.
 */
#include <windows.h>
#include <shellapi.h>

#include "base/wide.h"
#include "platform/console.h"

namespace vorta::platform {

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  // If the split fails, the narrow argv serves instead, in whatever encoding it came.
  if (wide == nullptr) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
  }
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

void SetUpConsole() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

}  // namespace vorta::platform
