#include "localapi/json_io.h"
#include "localapi/server.h"

namespace vorta::localapi {

// GET /local/v1/catalog: without a catalogue store, the empty catalogue.
void Server::handleCatalog(Response& w, const Request&) const {
  writeJSON(w, 200, OrderedJSON{{"version", ""}, {"fetchedAt", ""}, {"products", OrderedJSON::array()}});
}

}  // namespace vorta::localapi
