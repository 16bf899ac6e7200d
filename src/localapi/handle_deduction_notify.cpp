#include "balance/attribution.h"
#include "localapi/json_io.h"
#include "localapi/server.h"

namespace vorta::localapi {

namespace {

struct allocationJSON {
  std::string gtin;
  long long qty = 0;

  void bind(JSONFields& f) { f.Str("gtin", gtin).Int("qty", qty); }
};

std::vector<balance::Allocation> toAllocations(std::vector<allocationJSON>& list) {
  std::vector<balance::Allocation> out;
  out.reserve(list.size());
  for (auto& a : list) out.push_back({std::move(a.gtin), a.qty});
  return out;
}

struct deductionNotifyRequest {
  std::string orderId;
  std::string chequeId;
  std::vector<allocationJSON> positions;
  std::vector<allocationJSON> allocations;

  void bind(JSONFields& f) {
    f.Str("orderId", orderId).Str("chequeId", chequeId).Records("positions", positions);
    f.Records("allocations", allocations);
  }
};

}  // namespace

// POST /local/v1/deduction-notify: what a cash desk wrote off. Applied once per "orderId/chequeId"
// (both given); a repeat answers "replay" true and changes nothing. Without a balance store there
// is nothing to deduct from.
void Server::handleDeductionNotify(Response& w, const Request& r) const {
  deductionNotifyRequest req;
  if (!decodeBody(w, r, req)) return;
  const auto positions = toAllocations(req.positions), allocations = toAllocations(req.allocations);
  const auto& list = balance::DeductionList(positions, allocations);
  bool replay = false;
  const MarkingDeps* deps = cfg_.marking.get();
  if (deps && deps->Balance && !list.empty()) {
    replay = !deps->Balance->ApplyDeduction(balance::DeductionKey(req.orderId, req.chequeId), list);
  }
  writeJSON(w, 200, OrderedJSON{{"ok", true}, {"replay", replay}});
}

}  // namespace vorta::localapi
