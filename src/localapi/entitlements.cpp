/*
 * Works out from the configuration what the agent offers the tills. Each provider returns a
 * function holding a finished copy, so it does not depend on the lifetime of the configuration and
 * later changes do not show.
 */
#include "localapi/entitlements.h"

#include "base/text.h"

namespace vorta::localapi {

namespace {

Entitlements common(const config::Config& cfg, bool utmReachable) {
  Entitlements e;
  e.mode = cfg.ChzMode();
  e.egais.enabled = !TrimSpace(cfg.session.fsrar_id).empty();
  e.egais.utmReachable = utmReachable;
  return e;
}

}  // namespace

EntitlementsProvider MarkingEntitlements(const config::Config& cfg, bool utmReachable) {
  Entitlements e = common(cfg, utmReachable);
  e.chz.enabled = cfg.ChzConfigured();
  // Either secret is enough; one of only spaces counts as unset.
  e.chz.cloudAuth = !TrimSpace(cfg.cloud_chz.auth_secret).empty() || !TrimSpace(cfg.chestnyznak.relay_key).empty();
  return [e] { return e; };
}

EntitlementsProvider EgaisOnlyEntitlements(const config::Config& cfg, bool utmReachable) {
  Entitlements e = common(cfg, utmReachable);
  return [e] { return e; };
}

}  // namespace vorta::localapi
