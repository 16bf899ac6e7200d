#pragma once
// Environment variables and temporary directories for tests, the same on POSIX and Windows.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace vorta::testutil {

// Sets name to value. On Windows the C library cannot hold an empty value: an empty value
// removes the variable there.
inline void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

inline void UnsetEnv(const char* name) {
#if defined(_WIN32)
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

// A new directory under the system's temporary directory, named prefix + a random suffix.
inline std::string MakeTempDir(const std::string& prefix) {
  std::random_device rd;
  namespace fs = std::filesystem;
  for (int i = 0; i < 100; ++i) {
    const fs::path p = fs::temp_directory_path() / (prefix + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p.string();
  }
  throw std::runtime_error("cannot make a temporary directory");
}

}  // namespace vorta::testutil
