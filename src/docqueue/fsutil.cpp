/*
 * Lists directories, reads and writes whole files, and looks up a file's time and size, with
 * separate Windows and POSIX branches where the systems differ. The functions share no state, and
 * each opens and closes its own handle. Listing and reading give back an error number the caller
 * can test, writing gives a worded error, and the two lookups give only true or false.
 */
#include "docqueue/fsutil.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(_WIN32)
#include <windows.h>

#include "base/wide.h"
#else
#include <dirent.h>
#endif

#include "base/atomic_file.h"

namespace vorta::docqueue::detail {

bool endsWith(std::string_view text, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap for a text shorter than the
  // suffix. For "a.json" and ".json", 6 - 5 = 1, so the part from index 1 is compared.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

int listDir(const std::string& path, std::vector<DirEntry>& out) {
  out.clear();
#if defined(_WIN32)
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileExW(Widen(path + "\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    return ErrnoFromWindows(::GetLastError());
  }
  do {
    std::string name = Narrow(fd.cFileName);
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = std::move(name);
    // Reparse points (links, junctions) are never followed, like symbolic links elsewhere.
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      entry.kind = DirEntry::Kind::Other;
    } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      entry.kind = DirEntry::Kind::Dir;
    } else {
      entry.kind = DirEntry::Kind::File;
    }
    out.push_back(std::move(entry));
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
#else
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return errno;
  // Belongs to the directory stream; closedir closes it too.
  const int dfd = ::dirfd(d);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = std::string(name);
    unsigned char type = e->d_type;
    // Some file systems leave the type unset, so the entry itself is asked. If that fails too, the
    // kind stays Other.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode)) type = DT_REG;
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
      }
    }
    if (type == DT_REG) entry.kind = DirEntry::Kind::File;
    if (type == DT_DIR) entry.kind = DirEntry::Kind::Dir;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
#endif
  // Systems promise no useful order. By bytes, "10.json" comes before "9.json".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return 0;
}

int readFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = OpenForReading(path);
  if (fd < 0) return errno;
  struct stat st {};
  // Only a hint that saves reallocations; the loop reads until end of file, whatever size was
  // reported.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

Result<void> writeFilePlain(const std::string& path, std::string_view data, mode_t perms) {
  // Truncation happens here, so a later failure leaves the file short or empty. The mode matters
  // only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kOpenFlags, perms);
  if (fd < 0) return SysError("open", path, errno);
  size_t off = 0;
  // A write may take fewer bytes than offered: if 60 of 100 are taken, the next call offers the
  // remaining 40.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return SysError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close.
  if (::close(fd) != 0) return SysError("close", path, errno);
  return {};
}

bool modTime(const std::string& path, SysTime& out) {
#if defined(_WIN32)
  // The C library's stat gives whole seconds; the file's own time is finer (100 ns).
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return false;
  const uint64_t ticks = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                         data.ftLastWriteTime.dwLowDateTime;
  constexpr uint64_t kTicksTo1970 = 116444736000000000ULL;  // 100 ns ticks from 1601 to 1970
  // A time before 1970 wraps in the unsigned subtraction and the cast turns it negative: one tick
  // earlier gives -1.
  auto since = std::chrono::duration<int64_t, std::ratio<1, 10000000>>(static_cast<int64_t>(ticks - kTicksTo1970));
#else
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
#endif
  out = SysTime(std::chrono::duration_cast<SysTime::duration>(since));
  return true;
}

bool fileSize(const std::string& path, int64_t& out) {
  struct stat st {};
#if defined(_WIN32)
  if (::stat(path.c_str(), &st) != 0) return false;
#else
  if (::lstat(path.c_str(), &st) != 0) return false;
#endif
  out = static_cast<int64_t>(st.st_size);
  return true;
}

}  // namespace vorta::docqueue::detail
