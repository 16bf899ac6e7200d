/*
 * Replaces, reads and creates files for the rest of the program, hiding the differences between
 * POSIX and Windows. A write fills a temporary neighbour of the target, flushes it if asked,
 * closes it and only then renames it over the target; that order keeps the target whole. Both read
 * functions share one loop and differ only in how they treat a missing file. Failures travel as
 * errno values until SysError turns them into text, and nothing is kept between calls.
 */
#include "base/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include "base/wide.h"
#endif

namespace vorta {

namespace {

#if defined(_WIN32)
constexpr const char* kPathSeparators = "/\\";

int fsyncFd(int fd) { return ::_commit(fd); }
// The Windows call takes no mode, so the one asked for has no effect there.
int makeDir(const char* path, mode_t) { return ::mkdir(path); }

#else
constexpr const char* kPathSeparators = "/";

int fsyncFd(int fd) { return ::fsync(fd); }
int makeDir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
#endif

}  // namespace

int OpenForReading(const std::string& path) {
#if defined(_WIN32)
  // The C library's open() shares a file for reading and writing only, so a rename or delete of
  // it by another thread fails while it is read.
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ErrnoFromWindows(::GetLastError());
    return -1;
  }
  // On success the descriptor owns the handle, and closing the descriptor closes both. On failure
  // the handle is still ours to close.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    // Set after CloseHandle so that the caller reads this value and not one left by the cleanup.
    errno = EMFILE;
  }
  return fd;
#else
  return ::open(path.c_str(), O_RDONLY | kOpenFlags);
#endif
}

int RenameReplacing(const std::string& from, const std::string& to) {
#if defined(_WIN32)
  if (::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  return ErrnoFromWindows(::GetLastError());
#else
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
#endif
}

Error SysError(int e) {
  std::string text = std::strerror(e);
  // Lowered so the text reads on after a prefix: "No such file" becomes "no such file". The cast
  // to unsigned char is needed because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::New(text);
}

Error SysError(std::string_view op, const std::string& path, int e) {
  return Error::Wrap(std::string(op) + " " + path, SysError(e));
}

// Boost.System calls this when value() is taken from a failed result. That is a programming error,
// hence logic_error; callers must test the result first.
void throw_exception_from_error(const AtomicWriteFailure& e, const boost::source_location&) {
  throw std::logic_error("unchecked atomic write failure: " + e.cause.Message());
}

// Until the rename succeeds the target is untouched, and each failure after the open removes the
// temporary file. Its name depends on path alone, so two writes to one path must not overlap.
// opts.sync covers the file's data; on POSIX, making the rename itself durable takes a separate
// SyncDir on the directory.
boost::system::result<void, AtomicWriteFailure> WriteFileAtomic(const std::string& path,
                                                                std::string_view data,
                                                                const AtomicWriteOptions& opts) {
  using Step = AtomicWriteFailure::Step;
  const std::string tmp = path + ".tmp";
  // O_TRUNC empties a temporary file left by an interrupted run, so none of its old tail can end
  // up in the target.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kOpenFlags, opts.perms);
  if (fd < 0) return AtomicWriteFailure{Step::Write, tmp, SysError("open", tmp, errno)};
#if !defined(_WIN32)
  // An existing temporary file keeps its old mode through O_CREAT; set the one asked for.
  ::fchmod(fd, opts.perms);
#endif
  size_t off = 0;
  // write may accept only part of the data: of 10 bytes it may take 4, and the next turn offers
  // the remaining 6 from offset 4. Empty data skips the loop and gives an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return AtomicWriteFailure{Step::Write, tmp, SysError("write", tmp, e)};
    }
    off += static_cast<size_t>(n);
  }
  // Must precede the rename: otherwise a power loss could leave the final name pointing at data
  // that never reached the disk.
  if (opts.sync && fsyncFd(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return AtomicWriteFailure{Step::Write, tmp, SysError("sync", tmp, e)};
  }
  // close can report a write error that was delayed until now, so the rename waits for its result.
  // The descriptor is not closed again on failure.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return AtomicWriteFailure{Step::Close, tmp, SysError("close", tmp, e)};
  }
  // Zero or a negative count still means one attempt.
  int attempts = opts.renameAttempts < 1 ? 1 : opts.renameAttempts;
  int lastErr = 0;
  for (int i = 0; i < attempts; ++i) {
    lastErr = RenameReplacing(tmp, path);
    if (lastErr == 0) return {};
    // With 3 attempts there are at most 2 pauses.
    if (i + 1 < attempts) {
      if (opts.pause) {
        opts.pause(opts.renamePause);
      } else {
        std::this_thread::sleep_for(opts.renamePause);
      }
    }
  }
  ::unlink(tmp.c_str());
  return AtomicWriteFailure{Step::Rename, path,
                            Error::Wrap("rename " + tmp + " " + path, SysError(lastErr))};
}

namespace {

struct ReadFailure {
  const char* op = nullptr;  // "open" or "read"; none when the file was read
  int err = 0;
};

// Fills out and reports the failed step. After a read error out may hold the beginning of the
// file, so callers must drop it.
ReadFailure readWhole(const std::string& path, std::string& out) {
  out.clear();
  int fd = OpenForReading(path);
  if (fd < 0) return {"open", errno};
  struct stat st {};
  // The size is only a hint that saves regrowth. The loop still reads to the end, so a file that
  // changes size or reports 0 is read correctly.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {"read", e};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  std::string out;
  if (auto f = readWhole(path, out); f.op) return SysError(f.op, path, f.err);
  return out;
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  std::string out;
  if (auto f = readWhole(path, out); f.op) {
    // Only a missing file gives none; an existing empty file gives an empty string, and other
    // errors stay errors.
    if (f.err == ENOENT) return std::optional<std::string>{};
    return SysError(f.op, path, f.err);
  }
  return std::optional<std::string>{std::move(out)};
}

// Recurses towards the root until it meets something that exists, then creates directories on the
// way back. If a deeper step fails, the parents already made stay in place.
Result<void> MakeDirAll(const std::string& path, mode_t mode, bool syncParent) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  // Make the parent first, then this one.
  auto slash = path.find_last_not_of(kPathSeparators);
  // Trailing separators are skipped before the parent is cut off: "/a/b/" gives "/a", "/a" gives
  // "/", and a bare "a" gives ".".
  slash = slash == std::string::npos ? std::string::npos : path.find_last_of(kPathSeparators, slash);
  std::string parent;
  if (slash != std::string::npos && slash > 0) {
    parent = path.substr(0, slash);
    auto r = MakeDirAll(parent, mode, syncParent);
    if (r.has_error()) return r;
  } else if (slash == 0) {
    parent = "/";
  } else {
    parent = ".";
  }
  if (makeDir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else made it meanwhile: fine when it is a directory.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // EEXIST here means the name is taken by something other than a directory, which ENOTDIR
    // describes better.
    return SysError("mkdir", path, e == EEXIST ? ENOTDIR : e);
  }
  if (syncParent) SyncDir(parent);
  return {};
}

void SyncDir(const std::string& path) {
#if defined(_WIN32)
  // Windows has no handle on a directory's entries to flush; MOVEFILE_WRITE_THROUGH makes the
  // rename itself durable.
  (void)path;
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
#endif
}

}  // namespace vorta
