/*
 * Converts between UTF-8 and UTF-16 for Windows calls and folds Windows error codes into errno
 * values. Widen uses the system's converter, Narrow the portable encoder.
 */
#include "base/wide.h"

#include <windows.h>

#include <cerrno>

#include "base/utf8.h"

namespace vorta {

std::wstring Widen(std::string_view utf8) {
  // The system call rejects a length of 0, so empty text is answered here.
  if (utf8.empty()) return {};
  // The first call only measures. The length is passed explicitly, so n counts no terminating zero
  // and the second call fills out exactly.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  // The cast below relies on both types being 16-bit units.
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

int ErrnoFromWindows(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    // A file locked or held open elsewhere is reported like one without permission.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return EINVAL;
    default:
      return EIO;
  }
}

}  // namespace vorta
