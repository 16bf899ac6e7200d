#pragma once
// Online checks of marking codes: one code's answer, the answer of a whole check, the interface
// through which the local API's ladder and the tunnel requests ask for a check, and the two
// failures that callers recognise by identity.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorta::chz {

// One code's answer as the operator gives it, with the agent's own verdict in Sellable.
struct CodeCheckResult {
  std::string CIS;
  bool Found = false;
  bool Valid = false;
  bool Verified = false;
  std::string GTIN;
  bool Realizable = false;
  bool Utilised = false;
  bool IsBlocked = false;
  bool Sold = false;
  bool GrayZone = false;
  std::string ExpireDate;
  long long ErrorCode = 0;
  bool Sellable = false;

  bool operator==(const CodeCheckResult&) const = default;
};

struct CodesCheckResponse {
  std::vector<CodeCheckResult> Results;  // in the order the operator returned them
  std::string ReqID;
  std::string ReqTimestamp;
};

// A result as JSON, every key always written, in the order of the fields above ("cis", "found",
// "valid", "verified", "gtin", "realizable", "utilised", "isBlocked", "sold", "grayZone",
// "expireDate", "errorCode", "sellable").
void to_json(nlohmann::ordered_json& j, const CodeCheckResult& r);

// The answer of a check as the vendor cloud reads it: {"Results": [...] (null when there are
// none), "ReqID": ..., "ReqTimestamp": ...}.
std::string CodesCheckResponseJSON(const CodesCheckResponse& r);

// The online code checker (the marking service implements it; tests use doubles).
class CodesChecker {
 public:
  virtual ~CodesChecker() = default;
  virtual Result<CodesCheckResponse> CodesCheck(const Ctx& ctx, const std::vector<std::string>& codes,
                                                const std::string& fiscalDriveNumber) = 0;
};

// The CDN host answered 401: the CertTK was refused.
extern const Error ErrCertTKRejected;
// The CDN host answered 203, or the emergency pause is on: online checks are suspended.
extern const Error ErrEmergency;

}  // namespace vorta::chz
