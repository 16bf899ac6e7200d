#pragma once
// One tunnel endpoint: stored in the configuration as `advanced.tunnel_pool` and received from the
// cloud in session renewal. Shared by the configuration and the tunnel pool selector.

#include <string>

namespace vorta::config {

struct TunnelPoolEntry {
  std::string url;   // WebSocket URL (ws or wss); an entry with an empty URL is never chosen
  std::string kind;  // carried and stored, not used in the choice
  int weight = 0;    // relative weight; 0 or negative counts as 1

  bool operator==(const TunnelPoolEntry&) const = default;
};

}  // namespace vorta::config
