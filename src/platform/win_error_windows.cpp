/*
 * Fetches the system's text into a buffer that FormatMessageW allocates, converts it, frees the
 * buffer and trims the end, falling back to the number.
 */
#include <windows.h>

#include <string>

#include "base/wide.h"
#include "platform/win_error.h"

namespace vorta::platform {

Error WindowsError(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg;
  if (n > 0 && text != nullptr) msg = Narrow(std::wstring_view(text, n));
  if (text != nullptr) ::LocalFree(text);
  // Full stops go too: "Access is denied.\r\n" becomes "Access is denied".
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.')) {
    msg.pop_back();
  }
  if (msg.empty()) msg = "error " + std::to_string(code);
  return Error::New(msg);
}

}  // namespace vorta::platform
