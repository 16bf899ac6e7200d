#pragma once
// True API sign-in: the operator hands out a challenge, the organisation's certificate signs it
// (attached CMS) and the operator answers with a bearer token. The token's own contents are not
// read: it is taken to be good for 10 hours from the sign-in.

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "chz/csp.h"

namespace vorta::net {
class HttpClient;
}

namespace vorta::chz {

inline constexpr std::chrono::hours kBearerLifetime{10};
// Answers of the sign-in exchange are read up to this size; a larger one is refused.
inline constexpr std::size_t kAuthAnswerLimit = std::size_t{2} << 20;

// One line of text per step, for a person watching (start chz prints them).
using ProgressFn = std::function<void(const std::string& line)>;

struct AuthResult {
  std::string Token;
  SysTime Expiry;
};

// Signs in at base (the True API base, e.g. ".../api/v3/true-api") with the certificate of the
// given store code and thumbprint. httpc may be null: a client with a 30-second limit is made.
// Errors start with "auth/key: ", "sign challenge: " or "auth/simpleSignIn: ".
Result<AuthResult> AuthFlow(const Ctx& ctx, const net::HttpClient* httpc, CSP& csp, const std::string& base,
                            const std::string& store, const std::string& thumbprint, const ProgressFn& progress,
                            const std::function<SysTime()>& now = {});

// At most the first 200 bytes of body, followed by "…" when it was longer (a character cut in
// two is left out whole).
std::string cutBody(std::string_view body);

}  // namespace vorta::chz
