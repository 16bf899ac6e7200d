// Windows: the service is driven through the NSSM wrapper, run as a child process.
#include "base/context.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "winservice/image.h"
#include "winservice/manager.h"
#include "winservice/nssm.h"

namespace vorta::winservice {

namespace {

class ProcessRunner final : public Runner {
 public:
  Result<RunOutput> Run(const std::string& program, const std::vector<std::string>& args) override {
    auto r = platform::RunProcess(Context::Background(), program, args);
    if (!r) return r.error();
    return RunOutput{r->exitCode, std::move(r->stdoutBytes), std::move(r->stderrBytes)};
  }
};

}  // namespace

Manager& PlatformManager() {
  static ProcessRunner runner;
  static NSSM manager(runner, NSSMImage(), [] { return platform::ExecutablePath(); });
  return manager;
}

}  // namespace vorta::winservice
