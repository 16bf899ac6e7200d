#pragma once
// The HTTP client of the local marking module: POST requests with a list of codes to
// "/api/v2/cis/outCheck", "/api/v2/cis/sell" and "/api/v2/cis/return". No operation retries or
// logs (the callers log); each is bounded by the client's overall limit and the caller's context.
// Safe for use by many tasks at once.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "lmchz/checker.h"
#include "net/http_client.h"

namespace vorta::lmchz {

inline constexpr auto kHTTPTimeout = std::chrono::seconds(5);
// The longest outCheck answer read; a longer one fails to parse.
inline constexpr std::size_t kMaxAnswer = 8u << 20;

class Client final : public Checker, public SoldRegistry {
 public:
  // The endpoint is trimmed, given "http://" when it has no (lower-case) scheme and stripped of
  // trailing "/". Enabled only when `enabled` and the endpoint is not empty. Without an HTTP
  // client, one with a 5 s overall limit is made. Basic authentication is sent only with a user
  // name, "X-ClientId" only with a client ID.
  static std::shared_ptr<Client> New(std::string endpoint, bool enabled, std::string username,
                                     std::string password, std::string clientID,
                                     std::shared_ptr<const net::HttpClient> httpc = nullptr);

  bool Enabled() const override { return enabled_; }
  const std::string& Endpoint() const { return endpoint_; }

  // A reachability probe: any HTTP answer counts as reachable. Error "lmchz: init: <cause>".
  Result<void> Init(const Ctx& ctx) const;
  Result<OutCheckResult> OutCheck(const Ctx& ctx, const std::vector<std::string>& codes) override;
  Result<CheckResult> CheckByKI(const Ctx& ctx, const std::string& code) override;
  Result<void> Sell(const Ctx& ctx, const std::vector<std::string>& codes) override;
  Result<void> Return(const Ctx& ctx, const std::vector<std::string>& codes) override;

  Client(std::string endpoint, bool enabled, std::string username, std::string password, std::string clientID,
         std::shared_ptr<const net::HttpClient> httpc);

 private:
  Result<net::HttpResponse> post(const Ctx& ctx, const std::string& path, const std::vector<std::string>& codes,
                                 std::size_t bodyLimit) const;
  Result<void> postList(const Ctx& ctx, const std::string& path, const std::vector<std::string>& codes) const;

  std::string endpoint_;
  bool enabled_;
  std::string username_;
  std::string password_;
  std::string clientID_;
  std::shared_ptr<const net::HttpClient> httpc_;
};

// The request body: {"cis_list":[{"cis":code},...]}, each code cut at its first GS byte.
std::string wireCisList(const std::vector<std::string>& codes);

// The codes of an outCheck answer, in order, from results whose "code" is 0. Error
// "lmchz: outCheck parse: <cause>".
Result<OutCheckResult> parseOutCheck(std::string_view body);

}  // namespace vorta::lmchz
