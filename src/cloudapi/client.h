#pragma once
// The vendor cloud's control API: a small JSON-over-HTTPS client for session renewal (and the
// setup wizard's activation). There is no authentication beyond the token inside the body.

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/tunnel_pool_entry.h"
#include "net/http_client.h"

namespace vorta::cloudapi {

struct RotateRequest {
  std::string Token;         // "token", always
  std::string AgentVersion;  // "agent_version", omitempty
};

// The answer of renewal and of activation.
struct RotateResponse {
  bool Valid = false;
  std::string Token;
  std::string ConnectionID;
  std::string CompanyID;
  std::string FsrarID;
  std::string ExpiresAt;
  std::string Error;
  std::string TunnelURL;
  std::vector<config::TunnelPoolEntry> TunnelPool;
  std::string TunnelPSK;
};

// Body of the activation call: {"code": ..., "agent_version": ...}.
struct ActivateRequest {
  std::string Code;
  std::string AgentVersion;
};

// Largest part of an answer body that is read; the rest is ignored.
inline constexpr std::size_t kMaxAnswerBytes = 65536;

class Client {
 public:
  // baseURL: `advanced.activation_url`; trailing "/" are removed. agentVersion goes into every
  // request. The HTTP client has a 10 s limit unless one is given.
  Client(std::string baseURL, std::string agentVersion,
         std::shared_ptr<const net::HttpClient> http = nullptr);

  const std::string& BaseURL() const { return baseURL_; }

  // POST "/rotate-egais-token".
  Result<RotateResponse> Rotate(const Ctx& ctx, const std::string& token) const;
  // POST "/activate-egais-agent".
  Result<RotateResponse> Activate(const Ctx& ctx, const std::string& code) const;

 private:
  Result<RotateResponse> post(const Ctx& ctx, const std::string& path, const std::string& body) const;

  std::string baseURL_;
  std::string agentVersion_;
  std::shared_ptr<const net::HttpClient> http_;
};

// Encoders and decoder of the wire records (exposed for tests and the simulator's checks).
std::string EncodeRotateRequest(const RotateRequest& r);
std::string EncodeActivateRequest(const ActivateRequest& r);
Result<RotateResponse> DecodeRotateResponse(std::string_view body);

}  // namespace vorta::cloudapi
