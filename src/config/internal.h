#pragma once
// Internal to the config module (and its tests): the steps of Load and Save.

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "config/config.h"

namespace vorta::config {

// Wraps every non-empty secret field in place, in the fixed order; stops at the first failure
// and returns it unchanged.
Result<void> encryptSecrets(Config& cfg);
// Unwraps every secret field in place. A session token that cannot be unwrapped gives
// ErrCoreCredentials; any other field that cannot be unwrapped is emptied.
Result<void> decryptSecrets(Config& cfg);

// The YAML codec. parseYAML reads into an empty record (unknown keys ignored, schema types
// enforced); its error is the cause only, Load adds the path.
Result<Config> parseYAML(std::string_view text);
Result<std::string> marshalYAML(const Config& cfg);

// Rename policy of the configuration file.
struct RenameRetry {
  int attempts = 3;
  std::chrono::milliseconds pause{100};
};

// "<path>.tmp" written with perms, renamed over path. Errors: "write config <tmp>: ...",
// "close config <tmp>: ...", "rename config <path>: ..."; the temporary file is removed.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t perms,
                             RenameRetry retry = {});

}  // namespace vorta::config
