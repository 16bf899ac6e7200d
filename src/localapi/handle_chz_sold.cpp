#include "localapi/json_io.h"
#include "localapi/server.h"
#include "transport/logger.h"

namespace vorta::localapi {

namespace {

struct soldRequest {
  std::vector<std::string> cisList;

  void bind(JSONFields& f) { f.Strings("cisList", cisList); }
};

}  // namespace

// The sale or return is registered at the local module only, so that its later offline answers
// know the code; nothing is queued, retried or sent to the cloud.
void Server::relaySoldDB(Response& w, const Request& r, SoldOp op) const {
  soldRequest req;
  if (!decodeBody(w, r, req)) return;
  bool relayed = false;
  const MarkingDeps* deps = cfg_.marking.get();
  auto* registry = deps && deps->Offline && deps->Offline->Enabled()
                       ? dynamic_cast<lmchz::SoldRegistry*>(deps->Offline.get())
                       : nullptr;
  if (registry && !req.cisList.empty()) {
    auto done = op == SoldOp::Sell ? registry->Sell(r.ctx, req.cisList) : registry->Return(r.ctx, req.cisList);
    relayed = !done.has_error();
    if (!relayed && cfg_.logger) {
      cfg_.logger->Warn("localapi: реестр проданных ЛМ ЧЗ недоступен", "err", done.error());
    }
  }
  writeJSON(w, 200, OrderedJSON{{"ok", true}, {"relayed", relayed}});
}

// POST /local/v1/chz-sold
void Server::handleChzSold(Response& w, const Request& r) const { relaySoldDB(w, r, SoldOp::Sell); }

// POST /local/v1/chz-returned
void Server::handleChzReturned(Response& w, const Request& r) const { relaySoldDB(w, r, SoldOp::Return); }

}  // namespace vorta::localapi
