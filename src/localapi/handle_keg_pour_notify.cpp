#include <optional>

#include "base/json.h"
#include "chzcloud/client.h"
#include "kegs/keg_json.h"
#include "kegs/routes.h"
#include "localapi/json_io.h"
#include "localapi/server.h"

namespace vorta::localapi {

namespace {

struct pourRowJSON {
  std::string tapId;
  std::string cis;
  double liters = 0;

  void bind(JSONFields& f) { f.Str("tapId", tapId).Str("cis", cis).Num("liters", liters); }
};

struct kegPourNotifyRequest {
  std::string orderId;
  std::string chequeId;
  std::vector<pourRowJSON> rows;

  void bind(JSONFields& f) { f.Str("orderId", orderId).Str("chequeId", chequeId).Records("rows", rows); }
};

// The rows as pours; none when a row's litres lie beyond a billion either way.
std::optional<std::vector<kegs::PourInput>> pours(std::vector<pourRowJSON>& rows) {
  std::vector<kegs::PourInput> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto litres = kegs::Litres::FromNumber(row.liters);
    if (!litres) return std::nullopt;
    out.push_back({std::move(row.cis), std::move(row.tapId), *litres});
  }
  return out;
}

}  // namespace

// POST /local/v1/keg-pour-notify: portions poured. The litres go to the kegs once per
// "orderId/chequeId"; the answer tells the cash desk, row by row, when a keg is nearly empty or
// over its volume, and the push queue is woken to deliver the new totals. Without a keg registry
// every row is all zero.
void Server::handleKegPourNotify(Response& w, const Request& r) const {
  kegPourNotifyRequest req;
  if (!decodeBody(w, r, req)) return;
  const auto inputs = pours(req.rows);
  if (!inputs) {
    writeError(w, 400, "invalid json");
    return;
  }
  const MarkingDeps* deps = cfg_.marking.get();
  std::vector<kegs::PourResult> results(inputs->size());
  if (deps && deps->Kegs) {
    results = deps->Kegs->ApplyPourBatch(kegs::PourKey(req.orderId, req.chequeId), *inputs);
    // The pour totals go to the cloud with the queue's next flush: start it now.
    if (!inputs->empty() && cfg_.cloud) cfg_.cloud->Wake();
  }
  JsonWriter out(/*htmlSafe=*/true);
  out.BeginObject().Key("rows").BeginArray();
  for (const auto& res : results) kegs::WritePourResult(out, res);
  out.EndArray().EndObject();
  writeJSONText(w, 200, out.Take());
}

}  // namespace vorta::localapi
