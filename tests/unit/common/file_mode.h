#pragma once
// A file's permission bits, which only POSIX systems have. On Windows there are none to check
// (the files are protected by their directory's access list), so the check passes there.

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace vorta::testutil {

inline ::testing::AssertionResult HasMode(const std::string& path, unsigned mode) {
#if defined(_WIN32)
  (void)path;
  (void)mode;
  return ::testing::AssertionSuccess();
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << "cannot stat " << path;
  if ((st.st_mode & 07777) != mode) {
    return ::testing::AssertionFailure() << path << " has mode 0" << std::oct << (st.st_mode & 07777) << ", want 0"
                                         << mode;
  }
  return ::testing::AssertionSuccess();
#endif
}

}  // namespace vorta::testutil
