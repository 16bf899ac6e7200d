/*
 * Defines the two sentinel errors of a code check and writes check results as JSON.
 */
#include "chz/codes.h"

#include <nlohmann/json.hpp>

namespace vorta::chz {

const Error ErrCertTKRejected = Error::Sentinel("codes/check: 401 — CertTK недействителен");
const Error ErrEmergency =
    Error::Sentinel("codes/check: 203 — аварийная ситуация, проверки приостановлены");

void to_json(nlohmann::ordered_json& j, const CodeCheckResult& r) {
  // An ordered_json object keeps insertion order, so the assignments below fix the order of the
  // keys.
  j = nlohmann::ordered_json::object();
  j["cis"] = r.CIS;
  j["found"] = r.Found;
  j["valid"] = r.Valid;
  j["verified"] = r.Verified;
  j["gtin"] = r.GTIN;
  j["realizable"] = r.Realizable;
  j["utilised"] = r.Utilised;
  j["isBlocked"] = r.IsBlocked;
  j["sold"] = r.Sold;
  j["grayZone"] = r.GrayZone;
  j["expireDate"] = r.ExpireDate;
  j["errorCode"] = r.ErrorCode;
  j["sellable"] = r.Sellable;
}

std::string CodesCheckResponseJSON(const CodesCheckResponse& r) {
  nlohmann::ordered_json j;
  // Without this case an empty vector would be written as [] instead of null.
  j["Results"] = r.Results.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.Results);
  j["ReqID"] = r.ReqID;
  j["ReqTimestamp"] = r.ReqTimestamp;
  // Invalid UTF-8 is written as the replacement character; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorta::chz
