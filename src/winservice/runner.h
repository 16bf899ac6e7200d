#pragma once
// How the service driver runs the wrapper: a program and its argument vector (no shell), waited
// for to the end, with standard output and standard error captured separately as raw bytes.

#include <string>
#include <vector>

#include "base/error.h"

namespace vorta::winservice {

struct RunOutput {
  int exitCode = 0;
  std::string stdoutBytes;
  std::string stderrBytes;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // An error means the program could not be started or waited for; a program that ran and
  // failed gives its exit code and output.
  virtual Result<RunOutput> Run(const std::string& program, const std::vector<std::string>& args) = 0;
};

}  // namespace vorta::winservice
