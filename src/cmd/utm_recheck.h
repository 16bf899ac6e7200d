#pragma once
// The UTM re-check: every minute, check the UTM and store the result for the health pings;
// one log line per change of reachability, none while it stays the same.

#include <chrono>

#include "base/context.h"
#include "cmd/run_state.h"
#include "transport/logger.h"

namespace vorta::utm {
class Client;
}

namespace vorta::cmd {

inline constexpr std::chrono::seconds kUTMRecheckEvery{60};

void utmRecheckLoop(const Ctx& ctx, runState& st, const utm::Client& utm, const transport::Logger& log,
                    Clock::duration every = kUTMRecheckEvery);

// One check: stores the result and logs when reachability changed.
void utmRecheckOnce(const Ctx& ctx, runState& st, const utm::Client& utm, const transport::Logger& log);

}  // namespace vorta::cmd
