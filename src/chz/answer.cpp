#include "chz/answer.h"

namespace vorta::chz {

Result<net::HttpResponse> fetchAnswer(const Ctx& ctx, const net::HttpClient& httpc, net::HttpRequest req,
                                      std::size_t limit) {
  req.bodyLimit = limit;
  auto resp = httpc.Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->bodyErr) return *resp->bodyErr;
  return resp;
}

Error tooLarge(std::size_t limit) { return Error::New("answer larger than " + std::to_string(limit) + " bytes"); }

}  // namespace vorta::chz
