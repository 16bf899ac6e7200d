/*
 * Exchanges a session token for the agent's secret with one POST to the cloud. Token and base URL
 * are trimmed and checked before anything is sent; then transport, body, status, JSON and content
 * are checked in turn, and the first failure is returned. There is no retry here, and the secret
 * is only returned, not stored.
 */
#include "chzcloud/bootstrap.h"

#include "base/text.h"
#include "chzcloud/json_util.h"
#include "net/http_client.h"

namespace vorta::chzcloud {

namespace {

struct BootstrapAnswer {
  bool ok = false;
  std::string secret;
};

}  // namespace

Result<std::string> BootstrapAuthSecret(const Ctx& ctx, const net::HttpClient& httpc, const std::string& baseURL,
                                        const std::string& sessionToken) {
  const std::string token = TrimSpace(sessionToken);
  if (token.empty()) return Error::New("chzcloud bootstrap: empty session token");
  std::string base = TrimSpace(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Error::New("chzcloud bootstrap: empty base url");

  net::HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/agent/chz/bootstrap";
  req.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + token}};
  req.bodyLimit = detail::kMaxAnswerBytes;
  auto resp = httpc.Do(ctx, req);
  if (!resp) return resp.error();
  // Tested before the status, so a 500 whose body broke off is reported as a read error.
  if (resp->bodyErr) return Error::Wrap("chzcloud bootstrap: read response", *resp->bodyErr);
  if (resp->status < 200 || resp->status > 299) {
    return Error::New("chzcloud bootstrap: status " + std::to_string(resp->status));
  }
  auto answer = detail::decodeObject<BootstrapAnswer>(resp->body, [](const detail::json& j, BootstrapAnswer& out) {
    detail::field(j, "ok", out.ok);
    detail::field(j, "secret", out.secret);
  });
  if (!answer) return Error::Wrap("chzcloud bootstrap: parse response", answer.error());
  std::string secret = TrimSpace(answer->secret);
  // Both conditions must hold: ok=true with a blank secret is still a failure. The message tells
  // only whether the secret was empty, which keeps its value out of logs.
  if (!answer->ok || secret.empty()) {
    return Error::New(std::string("chzcloud bootstrap: cloud returned ok=") + (answer->ok ? "true" : "false") +
                      " secret-empty=" + (secret.empty() ? "true" : "false"));
  }
  return secret;
}

}  // namespace vorta::chzcloud
