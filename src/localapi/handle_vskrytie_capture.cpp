#include "localapi/json_io.h"
#include "localapi/server.h"

namespace vorta::localapi {

// POST /local/v1/vskrytie-capture: bottle openings go to the marking cloud client, which this
// build does not have yet.
void Server::handleVskrytieCapture(Response& w, const Request&) const {
  writeError(w, 503, "vskrytie unavailable");
}

}  // namespace vorta::localapi
