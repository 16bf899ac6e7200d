#pragma once
// Where a standard installation of the CryptoPro CSP command-line tools lives on this system, and
// the tools' file names ("csptest" on Linux, "csptest.exe" on Windows).

#include <string>
#include <string_view>
#include <vector>

namespace vorta::platform {

// The directories searched, in order, when no tool directory is configured.
std::vector<std::string> CryptoProToolDirs();

// The file name of a tool given by its bare name ("csptest", "certmgr").
std::string CryptoProToolFile(std::string_view tool);

}  // namespace vorta::platform
