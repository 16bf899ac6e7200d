#pragma once
// The code-check ladder's answer and its tier builders. The ladder asks the online check and the
// local marking module at once and answers "online" when the online check answered, "offline"
// when only the module did, "degrade" when neither did; the module also vetoes an online
// "sellable" for a code it knows was sold in this shop. (The ladder itself is
// Server::runCodesLadder.)

#include <string>
#include <vector>

#include "chz/codes.h"
#include "lmchz/checker.h"

namespace vorta::localapi {

// One code's answer; the JSON keys are the field names, in this order.
struct codeResult {
  std::string cis;  // the code exactly as requested
  bool sellable = false;
  int status = 41;  // 1 when sellable, 41 otherwise
  std::string gtin;
  bool found = false;       // online tier only
  bool valid = false;       // online tier only
  bool verified = false;    // online tier only
  bool realizable = false;  // online tier only
  bool sold = false;
  bool isBlocked = false;
  std::string reqId;         // left out when empty
  std::string reqTimestamp;  // left out when empty
  std::string inst;          // offline tier only; left out when empty
  std::string version;       // offline tier only; left out when empty
  std::string expireDate;    // online tier only; left out when empty
  long long errorCode = 0;   // online tier only; left out when 0

  bool operator==(const codeResult&) const = default;
};

struct codesCheckResponse {
  std::string tier;    // "online", "offline" or "degrade"
  std::string reason;  // "emergency" or empty (left out)
  std::vector<codeResult> results;  // one per requested code, in request order
};

std::vector<codeResult> mapOnline(const std::vector<std::string>& codes, const std::vector<chz::CodeCheckResult>& results,
                                  const std::string& reqID, const std::string& reqTimestamp);
void applySoldVeto(std::vector<codeResult>& answer, const std::vector<lmchz::OutCheckCode>& offline);
std::vector<codeResult> mapOfflineResult(const std::vector<std::string>& codes,
                                         const std::vector<lmchz::OutCheckCode>& offline);
std::vector<codeResult> degradeResponse(const std::vector<std::string>& codes);

}  // namespace vorta::localapi
