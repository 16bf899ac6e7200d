/*
 * Finds the executable through the /proc/self/exe link; readlink adds no terminator, so its
 * returned length bounds the string.
 */
#include <climits>
#include <unistd.h>

#include "base/atomic_file.h"
#include "platform/paths.h"

namespace vorta::platform {

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return SysError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace vorta::platform
