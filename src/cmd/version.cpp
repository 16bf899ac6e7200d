/*
 * Gives the version from the build settings and the platform the executable was compiled for; the
 * preprocessor picks the names, so a 386 build reports "386" on a 64-bit machine too.
 */
#include "cmd/version.h"

#include "build_settings.h"

namespace vorta::cmd {

const std::string& AgentVersion() {
  static const std::string v = VORTA_AGENT_VERSION_TEXT;
  return v;
}

const char* OSName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

const char* ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace vorta::cmd
