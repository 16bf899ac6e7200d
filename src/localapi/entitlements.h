#pragma once
// The answer of /local/v1/entitlements: what this agent offers the tills, and the two providers
// of it (marking setup and EGAIS-only setup).

#include <functional>
#include <string>

#include "config/config.h"

namespace vorta::localapi {

struct EgaisStatus {
  bool enabled = false;
  bool utmReachable = false;
};

struct ChzStatus {
  bool enabled = false;
  bool cloudAuth = false;
};

struct Entitlements {
  std::string mode;  // "full" or "relay"
  EgaisStatus egais;
  ChzStatus chz;
};

using EntitlementsProvider = std::function<Entitlements()>;

// The UTM reachability is the one probed at start-up; later changes do not show.
EntitlementsProvider MarkingEntitlements(const config::Config& cfg, bool utmReachable);
EntitlementsProvider EgaisOnlyEntitlements(const config::Config& cfg, bool utmReachable);

}  // namespace vorta::localapi
