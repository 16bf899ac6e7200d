#pragma once
// The marking service and the configuration file of a running agent: the bearer writer
// (PersistFn), which changes the file through config::Mutate, and the provider that reads the
// chestnyznak block afresh for each pass of the refresh loop.

#include <memory>
#include <string>

#include "chz/service.h"
#include "transport/logger.h"

namespace vorta::chz {

// Stores bearer, bearer_expires_at (UTC, "" for none), last_refresh_at (UTC, only when set) and
// last_error in the chestnyznak block of the file at configPath. A failure is logged as
// "чз: persist save failed" (when there is a logger) and returned.
PersistFunc NewBearerWriter(std::string configPath, std::shared_ptr<const transport::Logger> logger);

// Loads the file at configPath each call and gives its chestnyznak block; nothing when it cannot
// be loaded.
ConfigProvider ChestnyznakFromFile(std::string configPath);

}  // namespace vorta::chz
