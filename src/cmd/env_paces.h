#pragma once
// Paces of the run command's loops that a test bench or the demo may shorten through the
// environment, so that a story that takes minutes in a shop plays in seconds. Each variable holds
// a whole number of milliseconds, at least 10; anything else leaves the built-in value.
//   VORTA_EGAIS_CHZ_REFRESH_TICK_MS     the marking bearer loop's pass (which also picks up what
//                                       `start chz` and `stop chz` wrote)
//   VORTA_EGAIS_CHZ_CDN_FIRST_DELAY_MS  the wait before the first CDN refresh and its retries
//   VORTA_EGAIS_CHZ_QUEUE_TICK_MS       the marking cloud queue's flush period

#include <optional>

#include "base/context.h"
#include "chz/service.h"
#include "cmd/vskrytie_cloud.h"

namespace vorta::cmd {

// The value of one such variable, when it is set to a usable one.
std::optional<Clock::duration> envPace(const char* name);

chz::ServiceOptions chzServiceOptionsFromEnv();
VskrytieCloudOptions vskrytieCloudOptionsFromEnv();

}  // namespace vorta::cmd
