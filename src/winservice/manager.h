#pragma once
// Control of the agent's Windows service: install, remove, start, stop, status and the log file.
// The setup wizard and the `service` command use these operations through Manager, so tests can
// put a fake in place of the real service wrapper.

#include <string>

#include "base/error.h"
#include "winservice/status.h"

namespace vorta::winservice {

inline constexpr const char* kServiceName = "VortaEgais";
inline constexpr const char* kDisplayName = "VORTA — ЕГАИС агент";
inline constexpr const char* kDescription =
    "Tunnel agent that proxies HTTP between the local УТМ and the VORTA cloud.";
inline constexpr const char* kLogFileName = "agent.log";

class Manager {
 public:
  virtual ~Manager() = default;
  // Installs (or re-points and reconfigures) the service to run `binary run`, logging into
  // logDir/agent.log. An empty binary means the running executable; an empty logDir means the
  // directory of binary.
  virtual Result<void> Install(const std::string& binary, const std::string& logDir) = 0;
  // Stops and removes the service; removing a service that does not exist succeeds.
  virtual Result<void> Uninstall() = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
  // NotInstalled (without an error) when there is no such service.
  virtual Result<Status> CurrentStatus() = 0;
  // agent.log beside the executable, or the bare "agent.log" when its path is unknown.
  virtual std::string LogPath() = 0;
};

// The service control of this platform. Without Windows services every operation but LogPath
// returns ErrWindowsOnly.
Manager& PlatformManager();

}  // namespace vorta::winservice
