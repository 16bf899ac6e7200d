#pragma once
// A store's file protected for this computer: the whole JSON content is wrapped (Wrap), written
// atomically with permissions 0600 into a directory made with 0755, and unwrapped on reading.
// A damaged file, or one wrapped on another computer, is moved aside with ".bad" appended.
// Every failure carries the store's own prefix ("balance: write tmp: ...").

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorta::secrets {

struct SealedWriteOptions {
  // Flush the data and then the directory to disk, so that a write that returned survives a
  // power loss as well as a crash of the process.
  bool sync = false;
};

// The unwrapped content, or none when there is no file. Fails with "<prefix>: read <path>: <cause>".
Result<std::optional<std::string>> ReadSealedFile(std::string_view prefix, const std::string& path);

// Fails with "<prefix>: wrap: ", "<prefix>: mkdir: ", "<prefix>: write tmp: " or
// "<prefix>: rename: " and the cause; a failed rename leaves no temporary file behind.
Result<void> WriteSealedFile(std::string_view prefix, const std::string& path, std::string_view content,
                             const SealedWriteOptions& opts = {});

// Renames path to path + ".bad", replacing an earlier one.
Result<void> QuarantineFile(const std::string& path);

}  // namespace vorta::secrets
