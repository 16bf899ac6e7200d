// Machine-bound protection on Windows: DPAPI in machine scope. Any account of this computer can
// unprotect what any account of it protected; no other computer can.

#include <windows.h>
#include <dpapi.h>

#include <climits>

#include "platform/win_error.h"
#include "secrets/machine_protect.h"

namespace vorta::secrets {

namespace {


// One DPAPI call with no description, no entropy, no prompt and exactly the machine-scope flag.
// The system's output buffer is copied and released with LocalFree on every path once the call
// succeeded, an empty output included.
Result<std::string> dpapi(std::string_view in, bool protect) {
  if (in.size() > static_cast<size_t>(ULONG_MAX)) return Error::New("data too large");
  DATA_BLOB input{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB output{0, nullptr};
  BOOL ok = protect ? ::CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE,
                                         &output)
                    : ::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE,
                                           &output);
  if (!ok) return platform::WindowsError(::GetLastError());
  std::string copy;
  if (output.pbData != nullptr) {
    copy.assign(reinterpret_cast<const char*>(output.pbData), output.cbData);
    ::SecureZeroMemory(output.pbData, output.cbData);
    ::LocalFree(output.pbData);
  }
  return copy;
}

}  // namespace

Result<std::string> protectForMachine(std::string_view data) { return dpapi(data, true); }

Result<std::string> unprotectForMachine(std::string_view blob) { return dpapi(blob, false); }

}  // namespace vorta::secrets
