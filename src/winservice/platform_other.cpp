// Platforms without Windows services: there is nothing to install the agent into, so every
// operation answers ErrWindowsOnly at once, before any file is written beside the executable.
#if !defined(_WIN32)

#include "platform/paths.h"
#include "winservice/manager.h"
#include "winservice/paths.h"

namespace vorta::winservice {

namespace {

class WindowsOnly final : public Manager {
 public:
  Result<void> Install(const std::string&, const std::string&) override { return ErrWindowsOnly; }
  Result<void> Uninstall() override { return ErrWindowsOnly; }
  Result<void> Start() override { return ErrWindowsOnly; }
  Result<void> Stop() override { return ErrWindowsOnly; }
  Result<Status> CurrentStatus() override { return ErrWindowsOnly; }
  std::string LogPath() override { return logPathBeside(platform::ExecutablePath()); }
};

}  // namespace

Manager& PlatformManager() {
  static WindowsOnly manager;
  return manager;
}

}  // namespace vorta::winservice

#endif
