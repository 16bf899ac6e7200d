/*
 * Reports the agent's mode and the state of its two marking systems from a single provider call,
 * so the fields of one answer come from the same returned value.
 */
#include "localapi/json_io.h"
#include "localapi/server.h"

namespace vorta::localapi {

// GET /local/v1/entitlements: what this agent offers the tills.
void Server::handleEntitlements(Response& w, const Request&) const {
  // Tested first because the provider is called below without another check.
  if (!cfg_.entProv) {
    writeError(w, 404, "entitlements unavailable");
    return;
  }
  const Entitlements e = cfg_.entProv();
  writeJSON(w, 200,
            OrderedJSON{{"mode", e.mode},
                        {"egais", {{"enabled", e.egais.enabled}, {"utmReachable", e.egais.utmReachable}}},
                        {"chz", {{"enabled", e.chz.enabled}, {"cloudAuth", e.chz.cloudAuth}}}});
}

}  // namespace vorta::localapi
