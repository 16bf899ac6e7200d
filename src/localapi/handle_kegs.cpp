#include "base/json.h"
#include "kegs/keg_json.h"
#include "localapi/json_io.h"
#include "localapi/server.h"

namespace vorta::localapi {

// GET /local/v1/kegs: the keg registry, the longest connected first; without one, no kegs.
void Server::handleKegs(Response& w, const Request&) const {
  const MarkingDeps* deps = cfg_.marking.get();
  JsonWriter out(/*htmlSafe=*/true);
  out.BeginObject().Key("kegs").BeginArray();
  if (deps && deps->Kegs) {
    for (const auto& k : deps->Kegs->Snapshot()) kegs::WriteKeg(out, k);
  }
  out.EndArray().EndObject();
  writeJSONText(w, 200, out.Take());
}

}  // namespace vorta::localapi
