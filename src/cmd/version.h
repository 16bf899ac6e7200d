#pragma once

#include <string>

namespace vorta::cmd {

// The agent version, a build setting ("0.6.0").
const std::string& AgentVersion();
// "linux" / "windows" and "amd64" / "arm64": where the executable runs.
const char* OSName();
const char* ArchName();

}  // namespace vorta::cmd
