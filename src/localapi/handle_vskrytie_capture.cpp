#include "localapi/json_io.h"
#include "localapi/server.h"
#include "localapi/vskrytie_capture.h"

namespace vorta::localapi {

// POST /local/v1/vskrytie-capture: a bottle opening, checked, completed with the shop's
// identifiers and sent to the marking cloud at once or through its queue.
void Server::handleVskrytieCapture(Response& w, const Request& r) const {
  if (!cfg_.cloud || !cfg_.ctxProv) {
    writeError(w, 503, "vskrytie unavailable");
    return;
  }
  vskrytieRequest req;
  if (!decodeBody(w, r, req)) return;
  auto v = vskrytieFromRequest(req);
  if (!v) {
    writeError(w, 400, v.error().Message());
    return;
  }
  const OrgIDs ids = cfg_.ctxProv();
  v->companyId = ids.companyID;
  v->inn = ids.inn;
  v->fsrarId = ids.fsrarID;
  auto done = deliverVskrytie(r.ctx, *cfg_.cloud, *v, cfg_.logger.get());
  if (!done) {
    writeError(w, 400, "could not queue capture");
    return;
  }
  writeJSON(w, 200, OrderedJSON{{"accepted", true}, {"verdict", done->verdict}, {"source", done->source}});
}

}  // namespace vorta::localapi
