#pragma once
// Reading the marking operator's answers: whole, but never more than a limit, so that a peer
// that sends megabytes cannot make a weak computer hold them.

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace vorta::chz {

// Sends req and reads its answer up to limit bytes. A transport error and a body that broke off
// are errors; a body over the limit comes back with `truncated` set (tooLarge names it), so
// that the caller can still judge the status first.
Result<net::HttpResponse> fetchAnswer(const Ctx& ctx, const net::HttpClient& httpc, net::HttpRequest req,
                                      std::size_t limit);

// "answer larger than <limit> bytes"
Error tooLarge(std::size_t limit);

}  // namespace vorta::chz
