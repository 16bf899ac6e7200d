#include "balance/attribution.h"
#include "base/json.h"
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

// POST /local/v1/gtin-attribution: which GTINs of the product to write off for a sale, oldest
// stock first. Without both stores, or for a product the catalogue does not know (or lists
// without GTINs), nothing is allocated and the whole quantity is the shortfall.
void Server::handleGtinAttribution(Response& w, const Request& r) const {
  gtinAttributionRequest req;
  if (!decodeBody(w, r, req)) return;
  if (req.productGuid.empty() || req.qty <= 0) {
    writeError(w, 400, "productGuid and positive qty required");
    return;
  }
  balance::Proposal proposal;
  proposal.attribution.Shortfall = req.qty;
  const MarkingDeps* deps = cfg_.marking.get();
  if (deps && deps->Catalog && deps->Balance) {
    if (auto product = deps->Catalog->Lookup(req.productGuid); product && !product->GTINs.empty()) {
      proposal = balance::ProposeFIFO(*deps->Balance, product->GTINs, req.qty);
    }
  }
  JsonWriter out(/*htmlSafe=*/true);
  balance::WriteProposal(out, proposal);
  writeJSONText(w, 200, out.Take());
}

}  // namespace vorta::localapi
