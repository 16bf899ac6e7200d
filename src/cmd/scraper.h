#pragma once
// The outgoing-document scraper: polls the UTM's listing (GET /opt/out), copies every new
// document into the document cache, wakes the pusher, notices an identifier that comes back
// with another body, and publishes the current listing for the health pings (runState.optOut).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/timefmt.h"
#include "cmd/run_state.h"
#include "transport/logger.h"
#include "utm/client.h"

namespace vorta::cmd {

struct ScrapeOptions {
  Clock::duration listTimeout = std::chrono::seconds(10);   // GET /opt/out
  Clock::duration fetchTimeout = std::chrono::seconds(15);  // GET of one document
  // A first fetch whose base64 body is longer than this is not cached.
  std::size_t maxBodyB64 = 4194304;
  // The time stamped on cached documents; system clock if empty.
  std::function<SysTime()> now;
};

// One pass at once, then one per st.scrapeInterval (10 s when not positive) until ctx ends;
// ticks that fall due during a long pass are not queued up.
void optOutScrapeLoop(const Ctx& ctx, runState& st, const utm::Client& utm, const transport::Logger& log,
                      const ScrapeOptions& opts = {});

// One pass: list, fetch what is new, tidy the cache, publish the listing.
void scrapeOptOutOnce(const Ctx& ctx, runState& st, const utm::Client& utm, const transport::Logger& log,
                      const ScrapeOptions& opts = {});

// Fetches /opt/out/{type}/{id} and caches it (no larger than opts.maxBodyB64 in base64).
void fetchAndCache(const Ctx& ctx, runState& st, const utm::Client& utm, const transport::Logger& log,
                   const std::string& docType, const std::string& docID, const ScrapeOptions& opts = {});

// Fetches /opt/out/{type}/{id} again and replaces the cached copy when its body digest is no
// longer knownHash.
void fetchAndMaybeOverwrite(const Ctx& ctx, runState& st, const utm::Client& utm,
                            const transport::Logger& log, const std::string& docType,
                            const std::string& docID, const std::string& knownHash,
                            const ScrapeOptions& opts = {});

}  // namespace vorta::cmd
