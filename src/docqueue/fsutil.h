#pragma once
// The few file-system steps of the store that need the system's error number (a missing file is
// not a failure) or a directory listing in name order.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace vorta::docqueue::detail {

struct DirEntry {
  enum class Kind { File, Dir, Other };  // Other: symbolic links, sockets, ...; never followed
  std::string name;
  Kind kind = Kind::Other;
};

// The entries of a directory without "." and "..", sorted by name (byte order).
// Gives 0 or the errno of opening the directory.
int listDir(const std::string& path, std::vector<DirEntry>& out);

// Reads a whole file; gives 0 or errno.
int readFile(const std::string& path, std::string& out);

// Writes a whole file in place (created or truncated, mode perms); the error is
// "<open|write|close> <path>: <cause>".
Result<void> writeFilePlain(const std::string& path, std::string_view data, mode_t perms);

// Last modification time of a file (not following links); false when it cannot be read.
bool modTime(const std::string& path, SysTime& out);

// Size of a file (not following links); false when it cannot be read.
bool fileSize(const std::string& path, int64_t& out);

bool endsWith(std::string_view text, std::string_view suffix);

}  // namespace vorta::docqueue::detail
