#include "localapi/json_io.h"
#include "localapi/server.h"

namespace vorta::localapi {

namespace {

// Read only for its shape here: the balance store applies the positions.
struct deductionNotifyRequest {
  std::string orderId;
  std::string chequeId;
  std::vector<const nlohmann::json*> positions;
  std::vector<const nlohmann::json*> allocations;

  void bind(JSONFields& f) {
    f.Str("orderId", orderId).Str("chequeId", chequeId).Objects("positions", positions);
    f.Objects("allocations", allocations);
  }
};

}  // namespace

// POST /local/v1/deduction-notify: without a balance store there is nothing to deduct from.
void Server::handleDeductionNotify(Response& w, const Request& r) const {
  deductionNotifyRequest req;
  if (!decodeBody(w, r, req)) return;
  writeJSON(w, 200, OrderedJSON{{"ok", true}, {"replay", false}});
}

}  // namespace vorta::localapi
