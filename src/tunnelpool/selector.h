#pragma once
// Chooses the tunnel endpoint for each connection attempt: URLs that failed recently are kept
// out of the choice for FailTTL, the rest are drawn at random in proportion to their weights,
// and the environment variable EGAIS_SERVICE_URL, when set, pins the URL.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/tunnel_pool_entry.h"

namespace vorta::tunnelpool {

using config::TunnelPoolEntry;
using Pool = std::vector<TunnelPoolEntry>;

// The environment variable that pins the tunnel URL (its value is trimmed; blank means unset).
inline constexpr const char* EnvServiceURL = "EGAIS_SERVICE_URL";
// The trimmed value of EGAIS_SERVICE_URL, "" when unset or blank.
std::string ServiceURLOverride();

inline constexpr std::chrono::seconds DefaultFailTTL{60};

class Selector {
 public:
  // A uniform draw from 0 to n-1 (n > 0).
  using RandIntN = std::function<std::int64_t(std::int64_t n)>;
  using NowFn = std::function<Clock::time_point()>;

  // rng absent: the process-wide source, seeded unpredictably. now absent: the steady clock.
  explicit Selector(Clock::duration failTTL = {}, RandIntN rng = nullptr, NowFn now = nullptr);

  // The URL for the next connection attempt, or "" when the pool offers none.
  std::string Pick(const Pool& pool);
  // Records the current time as url's failure; "" is ignored.
  void MarkFailed(const std::string& url);
  // True when no entry with a URL is free of a live failure record (also for an empty pool).
  bool Exhausted(const Pool& pool);

  // How long a failure keeps a URL out; 0 or less means 60 seconds.
  Clock::duration FailTTL;

 private:
  void pruneLocked();
  std::string weightedChoiceLocked(const std::vector<const TunnelPoolEntry*>& candidates);

  std::mutex mu_;
  std::map<std::string, Clock::time_point> failedAt_;
  RandIntN rng_;
  NowFn now_;
};

}  // namespace vorta::tunnelpool
