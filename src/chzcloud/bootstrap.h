#pragma once
// The agent secret of the marking API, obtained once from the cloud with the session token.

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vorta::net {
class HttpClient;
}

namespace vorta::chzcloud {

// POST {baseURL}/api/agent/chz/bootstrap with "Authorization: Bearer <sessionToken>" and no
// body; gives the trimmed secret of an {"ok":true,"secret":"..."} answer. Errors:
// "chzcloud bootstrap: empty session token", "... empty base url", the transport's error,
// "... read response: ...", "... status %d", "... parse response: ...",
// "... cloud returned ok=%v secret-empty=%v".
Result<std::string> BootstrapAuthSecret(const Ctx& ctx, const net::HttpClient& httpc, const std::string& baseURL,
                                        const std::string& sessionToken);

}  // namespace vorta::chzcloud
