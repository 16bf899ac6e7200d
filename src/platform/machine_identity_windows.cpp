// The machine identity on Windows: the MachineGuid that setup writes under
// HKLM\SOFTWARE\Microsoft\Cryptography, read from the 64-bit view of the registry.

#include <windows.h>

#include "base/wide.h"
#include "platform/machine_identity.h"
#include "platform/machine_identity_source.h"
#include "platform/win_error.h"

namespace vorta::platform {

Result<std::string> systemMachineIdentity() {
  wchar_t buf[256];
  DWORD size = sizeof buf;
  const LSTATUS st = ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                                    RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size);
  if (st != ERROR_SUCCESS) return Error::Wrap("machine identity: MachineGuid", WindowsError(static_cast<DWORD>(st)));
  std::string id = Narrow(std::wstring_view(buf, size / sizeof(wchar_t)));
  while (!id.empty() && (id.back() == '\0' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return Error::New("machine identity: MachineGuid is empty");
  return id;
}

}  // namespace vorta::platform
