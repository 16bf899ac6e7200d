#include "localapi/json_io.h"
#include "localapi/server.h"

namespace vorta::localapi {

// POST /local/v1/keg-tap: kegs need the keg registry and the marking cloud client.
void Server::handleKegTap(Response& w, const Request&) const { writeError(w, 503, "kegs unavailable"); }

}  // namespace vorta::localapi
