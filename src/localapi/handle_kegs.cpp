#include "localapi/json_io.h"
#include "localapi/server.h"

namespace vorta::localapi {

// GET /local/v1/kegs: without a keg registry, no kegs.
void Server::handleKegs(Response& w, const Request&) const {
  writeJSON(w, 200, OrderedJSON{{"kegs", OrderedJSON::array()}});
}

}  // namespace vorta::localapi
