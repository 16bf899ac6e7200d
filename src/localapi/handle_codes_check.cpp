/*
 * Answers a till's request to check marking codes. The body is decoded into a request structure,
 * the ladder judges the codes, and its tier, reason and results are written out as JSON. Only an
 * undecodable body or an empty code list ends the handling before the ladder runs.
 */
#include "localapi/json_io.h"
#include "localapi/server.h"

namespace vorta::localapi {

namespace {

struct codesCheckRequest {
  std::vector<std::string> codes;
  std::string fiscalDriveNumber;

  void bind(JSONFields& f) { f.Strings("codes", codes).Str("fiscalDriveNumber", fiscalDriveNumber); }
};

// The flags are written even when false, but empty optional strings and a zero errorCode are left
// out, so a reader must accept their absence.
OrderedJSON toJSON(const codeResult& c) {
  OrderedJSON j{{"cis", c.cis},          {"sellable", c.sellable}, {"status", c.status},
                {"gtin", c.gtin},        {"found", c.found},       {"valid", c.valid},
                {"verified", c.verified}, {"realizable", c.realizable}, {"sold", c.sold},
                {"isBlocked", c.isBlocked}};
  auto omitEmpty = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  omitEmpty("reqId", c.reqId);
  omitEmpty("reqTimestamp", c.reqTimestamp);
  omitEmpty("inst", c.inst);
  omitEmpty("version", c.version);
  omitEmpty("expireDate", c.expireDate);
  if (c.errorCode != 0) j["errorCode"] = c.errorCode;
  return j;
}

}  // namespace

// POST /local/v1/codes-check: the ladder for the till's codes; always 200 with a tier once the
// request is valid.
void Server::handleCodesCheck(Response& w, const Request& r) const {
  codesCheckRequest req;
  if (!decodeBody(w, r, req)) return;
  if (req.codes.empty()) {
    writeError(w, 400, "codes required");
    return;
  }
  const codesCheckResponse answer = runCodesLadder(r.ctx, req.codes, req.fiscalDriveNumber);
  OrderedJSON results = OrderedJSON::array();
  // Results keep the order in which the ladder returned them.
  for (const auto& c : answer.results) results.push_back(toJSON(c));
  OrderedJSON out{{"tier", answer.tier}};
  // The key is present only when the ladder gave a reason.
  if (!answer.reason.empty()) out["reason"] = answer.reason;
  out["results"] = std::move(results);
  writeJSON(w, 200, out);
}

}  // namespace vorta::localapi
