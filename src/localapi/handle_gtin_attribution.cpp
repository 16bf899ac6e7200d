#include "localapi/json_io.h"
#include "localapi/server.h"

namespace vorta::localapi {

namespace {

struct gtinAttributionRequest {
  std::string productGuid;
  long long qty = 0;

  void bind(JSONFields& f) { f.Str("productGuid", productGuid).Int("qty", qty); }
};

}  // namespace

// POST /local/v1/gtin-attribution: without a balance store, nothing is allocated and the whole
// quantity is the shortfall.
void Server::handleGtinAttribution(Response& w, const Request& r) const {
  gtinAttributionRequest req;
  if (!decodeBody(w, r, req)) return;
  if (req.productGuid.empty() || req.qty <= 0) {
    writeError(w, 400, "productGuid and positive qty required");
    return;
  }
  writeJSON(w, 200, OrderedJSON{{"allocations", OrderedJSON::array()}, {"shortfall", req.qty}});
}

}  // namespace vorta::localapi
