/*
 * Asks Windows for the executable's path, doubling the buffer from 260 characters until the name
 * fits or the limit is reached.
 */
#include <windows.h>

#include <vector>

#include "base/wide.h"
#include "platform/paths.h"
#include "platform/win_error.h"

namespace vorta::platform {

Result<std::string> ExecutablePath() {
  // Long paths: grow the buffer until the whole name fits.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error::Wrap("GetModuleFileNameW", WindowsError(::GetLastError()));
    // A cut-off name returns the full buffer size, so only a smaller n means it fitted.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return Error::New("GetModuleFileNameW: path too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vorta::platform
