#pragma once
// Reading the marking operator's answers: whole, but never more than a limit, so that a peer
// that sends megabytes cannot make a weak computer hold them; and the client of a call that was
// given none.

#include <cstddef>
#include <memory>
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

// given, or, when it is null, a client with the time limit made into own (which the caller
// keeps for as long as it uses the client).
const net::HttpClient& clientOr(const net::HttpClient* given, std::unique_ptr<net::HttpClient>& own,
                                Clock::duration timeout);

}  // namespace vorta::chz
