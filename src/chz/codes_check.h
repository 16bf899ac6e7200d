#pragma once
// One online code check on one CDN host, and the agent's own verdict on each code.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "chz/codes.h"

namespace vorta::net {
class HttpClient;
}

namespace vorta::chz {

inline constexpr std::size_t kCodesPerRequest = 100;
inline constexpr std::string_view kCodesCheckPath = "/api/v4/true-api/codes/check";
// A hundred results take some tens of kilobytes; an answer is read up to this size.
inline constexpr std::size_t kCodesAnswerLimit = std::size_t{4} << 20;

// What one request gave.
struct CodesAnswer {
  std::vector<CodeCheckResult> Results;
  std::string ReqID;
  std::string ReqTimestamp;
};

// POSTs the first 100 codes to host + "/api/v4/true-api/codes/check" with the CertTK as API key
// and sets each result's Sellable. 401 gives ErrCertTKRejected, 203 ErrEmergency, any other
// status but 200 "codes/check: status N: <body>". httpc may be null: a client with a 10-second
// limit is made. No codes: an empty answer without a request.
Result<CodesAnswer> CodesCheck(const Ctx& ctx, const net::HttpClient* httpc, const std::string& host,
                               const std::string& certTK, const std::string& fiscalDriveNumber,
                               const std::string& inn, const std::vector<std::string>& codes,
                               const std::function<SysTime()>& now = {});

// Found, utilised, valid, verified and realizable, neither sold nor blocked, and within its
// shelf life; grayZone and errorCode play no part.
bool sellable(const CodeCheckResult& r, SysTime now);

// Whether the shelf life given by expireDate (RFC 3339 or YYYY-MM-DD) is over at now. The date
// and clock are taken as written and read in the computer's own time zone, so "2025-06-01",
// "2025-06-01T00:00:00Z" and "2025-06-01T00:00:00+05:00" all end at local midnight. Empty or
// unreadable text: not expired.
bool expiredAtLocal(std::string_view expireDate, SysTime now);

}  // namespace vorta::chz
