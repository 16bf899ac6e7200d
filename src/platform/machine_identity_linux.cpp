/*
 * Supplies the Linux identity files, in order of preference, to the shared lookup.
 */
#include "platform/machine_identity.h"
#include "platform/machine_identity_source.h"

namespace vorta::platform {

Result<std::string> systemMachineIdentity() {
  return machineIdentityFrom({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

}  // namespace vorta::platform
