// The interval settings that the tunnel and the scraper run on: a value outside its range (a
// negative pause, a zero written by hand where the file is read directly) would make the agent
// dial in a tight loop or overflow its clock arithmetic; validate reports it and run uses the
// default instead.

#include "config/config.h"

namespace vorta::config {

namespace {

constexpr int kMaxSeconds = 24 * 60 * 60;

struct IntervalKey {
  const char* key;
  int Advanced::*field;
  int fallback;
};

constexpr IntervalKey kIntervals[] = {
    {"advanced.reconnect_min_s", &Advanced::reconnect_min_s, 1},
    {"advanced.reconnect_max_s", &Advanced::reconnect_max_s, 60},
    {"advanced.heartbeat_s", &Advanced::heartbeat_s, 30},
    {"advanced.scrape_interval_s", &Advanced::scrape_interval_s, 10},
};

}  // namespace

std::vector<ValueProblem> CheckValues(const Config& cfg) {
  std::vector<ValueProblem> out;
  for (const auto& k : kIntervals) {
    const int v = cfg.advanced.*k.field;
    if (v < 1 || v > kMaxSeconds) {
      out.push_back({k.key, v, "целое число секунд от 1 до " + std::to_string(kMaxSeconds), k.fallback});
    }
  }
  return out;
}

std::vector<ValueProblem> FixValues(Config& cfg) {
  auto problems = CheckValues(cfg);
  for (const auto& p : problems) {
    for (const auto& k : kIntervals) {
      if (p.key == k.key) cfg.advanced.*k.field = k.fallback;
    }
  }
  return problems;
}

}  // namespace vorta::config
