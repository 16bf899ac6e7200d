/*
 * Puts a single code to the local marking module and reports its verdict, without the online check
 * or the ladder.
 */
#include <chrono>

#include "base/timefmt.h"
#include "localapi/json_io.h"
#include "localapi/server.h"

namespace vorta::localapi {

namespace {

struct lmchzCheckRequest {
  std::string ki;

  void bind(JSONFields& f) { f.Str("ki", ki); }
};

}  // namespace

// POST /local/v1/lmchz-check: one code against the local module only; "unknown" whenever the
// module cannot say.
void Server::handleLmchzCheck(Response& w, const Request& r) const {
  lmchzCheckRequest req;
  if (!decodeBody(w, r, req)) return;
  if (req.ki.empty()) {
    writeError(w, 400, "ki required");
    return;
  }
  lmchz::CheckResult res;
  // This time and the record's default verdict stand when the module is absent, disabled or
  // returns no result; a successful check replaces the whole record, its time included.
  res.CheckedAt = std::chrono::system_clock::now();
  const MarkingDeps* deps = cfg_.marking.get();
  if (deps && deps->Offline && deps->Offline->Enabled()) {
    if (auto checked = deps->Offline->CheckByKI(r.ctx, req.ki)) res = *checked;
  }
  writeJSON(w, 200,
            OrderedJSON{{"verdict", res.Verdict}, {"offlineFact", res.OfflineFact},
                        {"checkedAt", FormatRFC3339(res.CheckedAt)}});
}

}  // namespace vorta::localapi
