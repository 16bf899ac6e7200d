#pragma once
// The run command's shared state: what every health ping reports (UTM reachability and version,
// the UTM's outgoing-document listing, the cache statistics) and the scraper's memory of the
// previous listing.

#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/shared_mutex.h"
#include "cmd/fetch_failures.h"
#include "protocol/frames.h"

namespace vorta::docqueue {
class Store;
class Pusher;
}  // namespace vorta::docqueue

namespace vorta::cmd {

struct runState {
  mutable SharedMutex mu;  // guards the fields that change: utm*, optOut, prevOptOutKeys
  bool utmReachable = false;
  std::string utmVersion;
  std::vector<protocol::OptOutEntry> optOut;
  std::set<std::string> prevOptOutKeys;

  // The scraper's own (only its task touches them): documents it could not cache, and when it
  // last counted them in the log.
  FetchFailures fetchFailures;
  Clock::time_point failuresReportedAt{};

  // Set once at start, before any task that reads them runs.
  std::shared_ptr<docqueue::Store> store;    // absent when the cache could not be opened
  std::shared_ptr<docqueue::Pusher> pusher;  // absent without a cache
  Clock::duration scrapeInterval = std::chrono::seconds(10);
  // The marking service's health fields (enabled, bearer valid until); absent without one.
  std::function<void(protocol::HealthSnapshot&)> chzHealth;
  std::string agentVersion;

  // The health record of one ping.
  protocol::HealthSnapshot snapshot() const;
};

}  // namespace vorta::cmd
