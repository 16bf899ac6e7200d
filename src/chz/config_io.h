#pragma once
// The marking service and the configuration file of a running agent: the bearer writer
// (PersistFn) and the CertTK and CDN writer (MarkingPersistFn), which change the file through
// config::Mutate, the provider that reads the chestnyznak block afresh for each pass of the
// refresh loop, and the start-up settings of the CertTK and CDN hosts.

#include <memory>
#include <string>

#include "chz/service.h"
#include "transport/logger.h"

namespace vorta::chz {

// Stores bearer, bearer_expires_at (UTC, "" for none), last_refresh_at (UTC, only when set) and
// last_error in the chestnyznak block of the file at configPath. A failure is logged as
// "чз: persist save failed" (when there is a logger) and returned.
PersistFunc NewBearerWriter(std::string configPath, std::shared_ptr<const transport::Logger> logger);

// Stores cert_tk (wrapped, as every secret), cert_tk_expires_at, cert_tk_last_mint_at and
// cdn_refreshed_at (UTC, "" for none) and, when the list is not empty, cdn_hosts in the
// chestnyznak block of the file at configPath. A failure is logged as
// "чз: persist marking save failed" (when there is a logger) and returned.
MarkingPersistFunc NewMarkingWriter(std::string configPath, std::shared_ptr<const transport::Logger> logger);

// The start-up settings for SetMarkingConfig: the mode, the permissive-access base (its default
// when unset), the fiscal drive number, and the stored CertTK and CDN hosts with their times
// (zero when empty or unreadable).
MarkingConfig MarkingConfigFrom(const config::Config& cfg);

// Loads the file at configPath each call and gives its chestnyznak block; nothing when it cannot
// be loaded.
ConfigProvider ChestnyznakFromFile(std::string configPath);

}  // namespace vorta::chz
