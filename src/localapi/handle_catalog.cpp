#include "base/json.h"
#include "catalog/codec.h"
#include "localapi/json_io.h"
#include "localapi/server.h"

namespace vorta::localapi {

// GET /local/v1/catalog: the stored catalogue; without a catalogue store, the empty one.
void Server::handleCatalog(Response& w, const Request&) const {
  const MarkingDeps* deps = cfg_.marking.get();
  const catalog::Snapshot snap = deps && deps->Catalog ? deps->Catalog->Get() : catalog::Snapshot{};
  JsonWriter out(/*htmlSafe=*/true);
  catalog::WriteSnapshot(out, snap);
  writeJSONText(w, 200, out.Take());
}

}  // namespace vorta::localapi
