#pragma once
// The identity of this computer: the value that machine-bound protection of secrets is tied to.
// On Linux it is the systemd/D-Bus machine identifier, which is created once at installation
// and stays the same for every account and across reboots.

#include <string>
#include <vector>

#include "base/error.h"

namespace vorta::platform {

// The trimmed text of /etc/machine-id, or of /var/lib/dbus/machine-id when the first cannot be
// read. Fails when neither file can be read or the identifier is empty.
Result<std::string> MachineIdentity();

// The same lookup over the given files in order (the first readable one decides).
Result<std::string> machineIdentityFrom(const std::vector<std::string>& paths);

// For tests only: while an instance lives, MachineIdentity() answers with the given value, so a
// test can play "another computer". Instances nest; the previous value comes back on
// destruction. There is deliberately no environment variable or file that does this.
class ScopedMachineIdentityForTesting {
 public:
  explicit ScopedMachineIdentityForTesting(std::string identity);
  ~ScopedMachineIdentityForTesting();
  ScopedMachineIdentityForTesting(const ScopedMachineIdentityForTesting&) = delete;
  ScopedMachineIdentityForTesting& operator=(const ScopedMachineIdentityForTesting&) = delete;

 private:
  bool hadPrevious_ = false;
  std::string previous_;
};

}  // namespace vorta::platform
