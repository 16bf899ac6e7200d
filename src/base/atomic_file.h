#pragma once
// Atomic replacement of a file: the whole content goes to "<path>.tmp", which is then renamed
// over the target, so a reader (or a restart after a crash) sees the old file or the new one,
// never a mix. Every store of the agent writes through this helper and wraps its failure in its
// own message.

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace vorta {

// Flags every open() of the agent's files adds: not inherited by child processes, and on Windows
// binary (no line-end translation).
#if defined(_WIN32)
inline constexpr int kOpenFlags = O_BINARY | O_NOINHERIT;
#else
inline constexpr int kOpenFlags = O_CLOEXEC;
#endif

struct AtomicWriteOptions {
  mode_t perms = 0600;
  int renameAttempts = 1;                        // 3 where a store asks for retries
  std::chrono::milliseconds renamePause{100};    // between failed attempts, none after the last
  bool sync = false;                             // flush the data to disk before the rename
  // How the pause between attempts is waited out; none means std::this_thread::sleep_for.
  // Tests put their own in, to act between attempts without waiting.
  std::function<void(std::chrono::milliseconds)> pause;
};

struct AtomicWriteFailure {
  enum class Step { Write, Close, Rename } step;
  std::string path;  // the temporary path for Write and Close, the final path for Rename
  Error cause;
};

boost::system::result<void, AtomicWriteFailure> WriteFileAtomic(const std::string& path,
                                                                std::string_view data,
                                                                const AtomicWriteOptions& opts = {});

[[noreturn]] void throw_exception_from_error(const AtomicWriteFailure& e,
                                             const boost::source_location& loc);

// Renames from over to, replacing an existing file (on Windows MoveFileExW with
// MOVEFILE_REPLACE_EXISTING, where a plain rename refuses an existing target). Gives 0 or an
// errno value (Windows errors are mapped: a file held open by another program, as an antivirus
// scanner does, is EACCES).
int RenameReplacing(const std::string& from, const std::string& to);

// Opens a file for reading as a descriptor (read, close), or gives -1 with errno set. On Windows
// others may rename or delete the file while it is open, as on POSIX: a reader never makes a
// store's rename of that file fail.
int OpenForReading(const std::string& path);

// Reads a whole file; the error carries the system's text.
Result<std::string> ReadFile(const std::string& path);

// The same, with none for a file that does not exist (a store's first start).
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Creates path and its missing parents with mode. The error is "mkdir <path>: <cause>" for the
// first directory that could not be made (or that exists as something else). With syncParent,
// the parent of each new directory is flushed so the new name survives a power loss.
Result<void> MakeDirAll(const std::string& path, mode_t mode, bool syncParent = false);

// Flushes a directory's entries to disk (a rename in it becomes durable); errors are ignored
// (some file systems refuse it).
void SyncDir(const std::string& path);

// The system's error text for errno e (e.g. "no such file or directory" style texts).
Error SysError(int e);
Error SysError(std::string_view op, const std::string& path, int e);

}  // namespace vorta
