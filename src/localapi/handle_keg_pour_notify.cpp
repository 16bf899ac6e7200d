#include "localapi/json_io.h"
#include "localapi/server.h"

namespace vorta::localapi {

namespace {

struct kegPourNotifyRequest {
  std::string orderId;
  std::string chequeId;
  std::vector<const nlohmann::json*> rows;

  void bind(JSONFields& f) { f.Str("orderId", orderId).Str("chequeId", chequeId).Objects("rows", rows); }
};

}  // namespace

// POST /local/v1/keg-pour-notify: without a keg registry, one all-zero row per request row.
void Server::handleKegPourNotify(Response& w, const Request& r) const {
  kegPourNotifyRequest req;
  if (!decodeBody(w, r, req)) return;
  OrderedJSON rows = OrderedJSON::array();
  for (size_t i = 0; i < req.rows.size(); ++i) {
    rows.push_back(OrderedJSON{{"warn", false}, {"exceeded", false}, {"remainingL", 0}});
  }
  writeJSON(w, 200, OrderedJSON{{"rows", std::move(rows)}});
}

}  // namespace vorta::localapi
