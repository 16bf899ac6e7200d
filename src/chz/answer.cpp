/*
 * Sends a request with a cap on its answer's size and picks the HTTP client for calls that may
 * come without one.
 */
#include "chz/answer.h"

namespace vorta::chz {

Result<net::HttpResponse> fetchAnswer(const Ctx& ctx, const net::HttpClient& httpc, net::HttpRequest req,
                                      std::size_t limit) {
  req.bodyLimit = limit;
  auto resp = httpc.Do(ctx, req);
  if (!resp) return resp.error();
  // The headers can arrive and the body still break off; such a half answer is treated as a
  // failure.
  if (resp->bodyErr) return *resp->bodyErr;
  return resp;
}

const net::HttpClient& clientOr(const net::HttpClient* given, std::unique_ptr<net::HttpClient>& own,
                                Clock::duration timeout) {
  if (given != nullptr) return *given;
  // The returned reference points into own, so own must outlive its use.
  own = std::make_unique<net::HttpClient>(net::HttpClientOptions{.timeout = timeout});
  return *own;
}

Error tooLarge(std::size_t limit) { return Error::New("answer larger than " + std::to_string(limit) + " bytes"); }

}  // namespace vorta::chz
