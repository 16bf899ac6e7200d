/*
 * Gives the single Linux tool directory and leaves tool names without a suffix.
 */
#include "platform/cryptopro_tools.h"

namespace vorta::platform {

std::vector<std::string> CryptoProToolDirs() { return {"/opt/cprocsp/bin/amd64"}; }

std::string CryptoProToolFile(std::string_view tool) { return std::string(tool); }

}  // namespace vorta::platform
