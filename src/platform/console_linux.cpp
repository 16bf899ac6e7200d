/*
 * Copies the arguments after argv[0] byte for byte; the console needs no setup here.
 */
#include "platform/console.h"

namespace vorta::platform {

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

void SetUpConsole() {}

}  // namespace vorta::platform
