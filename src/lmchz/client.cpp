/*
 * Sends lists of marking codes to the local module and turns its answers into results or errors.
 * Every request goes through one builder, which returns the raw response; its callers decide what
 * status and body mean. Sales and returns share a helper that needs only a 2xx status, while the
 * code check passes the body to the parser, and the single-code check is built on top of it. No
 * operation changes the object after construction, so calls need no order among themselves.
 */
#include "lmchz/client.h"

#include <chrono>

#include "base/base64.h"
#include "base/text.h"

namespace vorta::lmchz {

namespace {

constexpr const char* kOutCheckPath = "/api/v2/cis/outCheck";
constexpr const char* kSellPath = "/api/v2/cis/sell";
constexpr const char* kReturnPath = "/api/v2/cis/return";
// Answers of sell, return and the init probe are only drained; this much is enough.
constexpr std::size_t kDrainLimit = 64u << 10;

std::string normaliseEndpoint(std::string endpoint) {
  endpoint = TrimSpace(endpoint);
  if (!endpoint.empty() && endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0) {
    endpoint = "http://" + endpoint;
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

}  // namespace

// Members are initialised in declaration order, so endpoint_ must stay declared before enabled_,
// whose initialiser reads the normalised endpoint.
Client::Client(std::string endpoint, bool enabled, std::string username, std::string password, std::string clientID,
               std::shared_ptr<const net::HttpClient> httpc)
    : endpoint_(normaliseEndpoint(std::move(endpoint))),
      enabled_(enabled && !endpoint_.empty()),
      username_(std::move(username)),
      password_(std::move(password)),
      clientID_(std::move(clientID)),
      httpc_(httpc ? std::move(httpc)
                   : std::make_shared<const net::HttpClient>(net::HttpClientOptions{.timeout = kHTTPTimeout})) {}

std::shared_ptr<Client> Client::New(std::string endpoint, bool enabled, std::string username, std::string password,
                                    std::string clientID, std::shared_ptr<const net::HttpClient> httpc) {
  return std::make_shared<Client>(std::move(endpoint), enabled, std::move(username), std::move(password),
                                  std::move(clientID), std::move(httpc));
}

Result<net::HttpResponse> Client::post(const Ctx& ctx, const std::string& path, const std::vector<std::string>& codes,
                                       std::size_t bodyLimit) const {
  net::HttpRequest req;
  req.method = "POST";
  req.url = endpoint_ + path;
  req.headers.push_back({"Content-Type", "application/json"});
  if (!username_.empty()) {
    req.headers.push_back({"Authorization", "Basic " + Base64Encode(username_ + ":" + password_)});
  }
  if (!clientID_.empty()) req.headers.push_back({"X-ClientId", clientID_});
  req.body = wireCisList(codes);
  req.bodyLimit = bodyLimit;
  return httpc_->Do(ctx, req);
}

Result<void> Client::Init(const Ctx& ctx) const {
  // A disabled client passes the probe, whereas the other operations answer with an error.
  if (!enabled_) return {};
  // The empty list makes the body {"cis_list":[]}. The status is not examined, so even a 401 or
  // 500 counts as reachable.
  auto resp = post(ctx, kOutCheckPath, {}, kDrainLimit);
  if (!resp) return Error::Wrap("lmchz: init", resp.error());
  return {};
}

Result<OutCheckResult> Client::OutCheck(const Ctx& ctx, const std::vector<std::string>& codes) {
  if (!enabled_) return Error::New("lmchz: disabled");
  auto resp = post(ctx, kOutCheckPath, codes, kMaxAnswer);
  if (!resp) return Error::Wrap("lmchz: outCheck", resp.error());
  // Tested before truncation, so an oversized error page is reported by its status.
  if (resp->status < 200 || resp->status > 299) {
    return Error::New("lmchz: outCheck status " + std::to_string(resp->status));
  }
  // Cut JSON would otherwise show up as a misleading syntax error.
  if (resp->truncated) {
    return Error::New("lmchz: outCheck parse: answer longer than " + std::to_string(kMaxAnswer) + " bytes");
  }
  return parseOutCheck(resp->body);
}

Result<CheckResult> Client::CheckByKI(const Ctx& ctx, const std::string& code) {
  CheckResult res;
  // Taken before the request, so it marks the start of the check.
  res.CheckedAt = std::chrono::system_clock::now();
  if (!enabled_) return Error::New("lmchz: disabled");
  auto out = OutCheck(ctx, {code});
  if (!out) return out.error();
  // No accepted entry for the code is not an error: the verdict keeps its default and OfflineFact
  // is not set here.
  if (out->Codes.empty()) return res;
  const auto& first = out->Codes.front();
  // Sold outranks blocked: a code with both flags gets kVerdictSold.
  res.Verdict = first.Sold ? kVerdictSold : first.IsBlocked ? kVerdictForbidden : kVerdictOK;
  res.OfflineFact = true;
  return res;
}

Result<void> Client::postList(const Ctx& ctx, const std::string& path, const std::vector<std::string>& codes) const {
  if (!enabled_) return Error::New("lmchz: disabled");
  // Nothing to register is a success without a request, but a disabled client has already failed
  // above.
  if (codes.empty()) return {};
  auto resp = post(ctx, path, codes, kDrainLimit);
  if (!resp) return Error::Wrap("lmchz: " + path, resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Error::New("lmchz: " + path + " status " + std::to_string(resp->status));
  }
  return {};
}

Result<void> Client::Sell(const Ctx& ctx, const std::vector<std::string>& codes) {
  return postList(ctx, kSellPath, codes);
}

Result<void> Client::Return(const Ctx& ctx, const std::vector<std::string>& codes) {
  return postList(ctx, kReturnPath, codes);
}

}  // namespace vorta::lmchz
