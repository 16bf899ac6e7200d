/*
 * Lists the Windows tool directories, with the CSP folders ahead of the Sharpei ones, and adds
 * .exe to a tool's bare name.
 */
#include "platform/cryptopro_tools.h"

namespace vorta::platform {

std::vector<std::string> CryptoProToolDirs() {
  return {
      R"(C:\Program Files (x86)\Crypto Pro\CSP)",
      R"(C:\Program Files\Crypto Pro\CSP)",
      R"(C:\Program Files (x86)\Crypto Pro\Sharpei)",
      R"(C:\Program Files\Crypto Pro\Sharpei)",
  };
}

std::string CryptoProToolFile(std::string_view tool) { return std::string(tool) + ".exe"; }

}  // namespace vorta::platform
