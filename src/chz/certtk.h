#pragma once
// The CertTK: the marking operator's access token for online code checks and the API key of
// every CDN call. The permissive-access service issues it to whoever signs a fresh random nonce
// with the organisation's certificate.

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

// Answers of the permissive-access service are read up to this size.
inline constexpr std::size_t kPermissiveAnswerLimit = std::size_t{1} << 20;

struct PermissiveAccess {
  std::string AccessToken;
  SysTime IssuedAt{};
  SysTime Expiry{};  // zero when the service gave no lifetime
};

// Signs a fresh 32-byte nonce (attached CMS) and posts it to base +
// "/api/v3/true-api/auth/permissive-access". httpc may be null: a client with a 30-second limit
// is made. Errors start with "permissive-access: " (a transport error comes as it is).
Result<PermissiveAccess> requestPermissiveAccess(const Ctx& ctx, const net::HttpClient* httpc, CSP& csp,
                                                 const std::string& base, const std::string& store,
                                                 const std::string& thumbprint,
                                                 const std::function<SysTime()>& now = {});

// d spread over [0.9 d, 1.1 d), so that many agents do not call at the same moment; d itself
// when it is shorter than 5 ns.
Clock::duration jitter(Clock::duration d);

}  // namespace vorta::chz
