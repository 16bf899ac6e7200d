/*
 * Builds a health record from the shared state, then lets the marking hook and the cache add
 * theirs.
 */
#include "cmd/run_state.h"

#include <mutex>

#include "docqueue/pusher.h"
#include "docqueue/store.h"

namespace vorta::cmd {

protocol::HealthSnapshot runState::snapshot() const {
  // Held until return, so chzHealth runs under it and must not lock mu itself.
  std::shared_lock lk(mu);
  protocol::HealthSnapshot h;
  h.AgentVersion = agentVersion;
  h.UTMVersion = utmVersion;
  h.UTMReachable = utmReachable;
  h.OptOutQueueDepth = static_cast<int>(optOut.size());
  h.OptOut = optOut;
  if (chzHealth) chzHealth(h);
  if (pusher && store) {
    auto stats = store->Stats();
    h.DocCacheUndelivered = static_cast<int>(stats.undelivered);
    h.DocCacheBytes = stats.bytes;
  }
  return h;
}

}  // namespace vorta::cmd
