#pragma once
// The outgoing-document scraper: polls the UTM's listing (GET /opt/out), copies every new
// document into the document cache, wakes the pusher, notices an identifier that comes back
// with another body, and publishes the current listing for the health pings (runState.optOut).
//
// A document is read only up to the size limit, never whole when it is larger. A document that
// cannot be fetched or cached is tried again after a growing pause, and one that is too large
// not again while it stays listed (fetch_failures.h); each is reported once, not every pass,
// and a summary line counts those still failing.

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
  // A document whose base64 body would be longer than this is not cached.
  std::size_t maxBodyB64 = 4194304;
  // The time stamped on cached documents; system clock if empty.
  std::function<SysTime()> now;
  // Pauses before a failed document is tried again.
  FetchFailures::Backoff retry;
  // Documents that start failing in one pass and get a line each; the rest share one line.
  std::size_t failureLinesPerPass = 10;
  // While documents keep failing, one line counts them this often.
  Clock::duration failureSummaryEvery = std::chrono::minutes(10);
  // The clock of those pauses; steady clock if empty.
  std::function<Clock::time_point()> clock;
};

// One pass at once, then one per st.scrapeInterval (10 s when not positive) until ctx ends;
// ticks that fall due during a long pass are not queued up.
void optOutScrapeLoop(const Ctx& ctx, runState& st, const utm::Client& utm, const transport::Logger& log,
                      const ScrapeOptions& opts = {});

// One pass: list, fetch what is new, tidy the cache, publish the listing.
void scrapeOptOutOnce(const Ctx& ctx, runState& st, const utm::Client& utm, const transport::Logger& log,
                      const ScrapeOptions& opts = {});

// Fetches /opt/out/{type}/{id} and caches it (no larger than opts.maxBodyB64 in base64), unless
// it failed before and its pause has not passed.
void fetchAndCache(const Ctx& ctx, runState& st, const utm::Client& utm, const transport::Logger& log,
                   const std::string& docType, const std::string& docID, const ScrapeOptions& opts = {});

// Fetches /opt/out/{type}/{id} again and replaces the cached copy when its body digest is no
// longer knownHash.
void fetchAndMaybeOverwrite(const Ctx& ctx, runState& st, const utm::Client& utm,
                            const transport::Logger& log, const std::string& docType,
                            const std::string& docID, const std::string& knownHash,
                            const ScrapeOptions& opts = {});

}  // namespace vorta::cmd
