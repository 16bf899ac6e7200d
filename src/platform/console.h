#pragma once
// The process's command line and console as the agent's UTF-8 texts.

#include <string>
#include <vector>

namespace vorta::platform {

// The arguments after the program name, in UTF-8 (on Windows read from the wide command line,
// whatever the code page of the console).
std::vector<std::string> ProgramArgs(int argc, char** argv);

// Makes the console show the agent's UTF-8 output (Windows); nothing elsewhere.
void SetUpConsole();

}  // namespace vorta::platform
