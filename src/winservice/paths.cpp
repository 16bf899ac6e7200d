/*
 * Derives the log file's path from the executable's path alone, without checking that the
 * directory or the file exists.
 */
#include "winservice/paths.h"

#include <filesystem>

#include "winservice/manager.h"

namespace vorta::winservice {

std::string logPathBeside(const Result<std::string>& exe) {
  if (!exe) return kLogFileName;
  return (std::filesystem::path(*exe).parent_path() / kLogFileName).string();
}

}  // namespace vorta::winservice
