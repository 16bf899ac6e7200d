#pragma once
// The service driver over the NSSM service wrapper: the wrapper's image is written beside the
// agent's executable as nssm.exe when missing, and every operation is one or more of its
// command lines.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "winservice/manager.h"
#include "winservice/runner.h"

namespace vorta::winservice {

class NSSM final : public Manager {
 public:
  using ExecutablePathFn = std::function<Result<std::string>()>;

  // image: the wrapper's executable image; executablePath: where the running agent is (nssm.exe,
  // agent.log and the default binary follow from it). The runner must outlive this object.
  NSSM(Runner& runner, std::string_view image, ExecutablePathFn executablePath);

  Result<void> Install(const std::string& binary, const std::string& logDir) override;
  Result<void> Uninstall() override;
  Result<void> Start() override;
  Result<void> Stop() override;
  Result<Status> CurrentStatus() override;
  std::string LogPath() override;

 private:
  struct Outcome {
    bool ok = false;   // ran and exited with status 0
    bool ran = false;  // ran to its end; when !ok, error is then its exit status
    Error error;       // why it failed when !ok
    std::string out;   // decoded standard output
    std::string err;   // decoded standard error
  };

  Result<std::string> nssmPath();
  Result<std::string> extractNSSM();
  Outcome runNSSM(const std::vector<std::string>& args);

  Runner& runner_;
  std::string_view image_;
  ExecutablePathFn executablePath_;
};

}  // namespace vorta::winservice
