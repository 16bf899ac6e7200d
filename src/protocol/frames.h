#pragma once
// The frames of the cloud tunnel: one JSON object per WebSocket message, told apart by "type".
// Field order here is the order in which the agent writes the keys; which keys are always
// written and which are left out when empty lives in codec.cpp next to each record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorta::protocol {

// The literal "type" values.
inline constexpr std::string_view TypePing = "ping";
inline constexpr std::string_view TypePong = "pong";
inline constexpr std::string_view TypeRPC = "rpc";
inline constexpr std::string_view TypeRPCReply = "rpc_reply";
inline constexpr std::string_view TypeError = "error";
inline constexpr std::string_view TypeDocPush = "doc_push";
inline constexpr std::string_view TypeDocAck = "doc_ack";

// The codes an "error" frame may carry.
inline constexpr std::string_view CodeBadBodyB64 = "bad_body_b64";
inline constexpr std::string_view CodeUTMUnreachable = "utm_unreachable";
inline constexpr std::string_view CodeUnknownService = "unknown_service";
inline constexpr std::string_view CodeChzUnavailable = "chz_unavailable";
inline constexpr std::string_view CodeChzDisabled = "chz_disabled";
inline constexpr std::string_view CodeRefreshFailed = "refresh_failed";
inline constexpr std::string_view CodeSignNotJSON = "sign_not_json";
inline constexpr std::string_view CodeSignNotWithdrawal = "sign_not_withdrawal";
inline constexpr std::string_view CodeSignTooLarge = "sign_too_large";
inline constexpr std::string_view CodeSignFailed = "sign_failed";
inline constexpr std::string_view CodeBadJSON = "bad_json";
inline constexpr std::string_view CodeCodesCheckFailed = "codes_check_failed";
inline constexpr std::string_view CodeRelayFailed = "relay_failed";
inline constexpr std::string_view CodeAuthFailed = "auth_failed";
// The agent has no room for the request now (every worker busy and the queue full, a request
// that waited too long for a worker, or bodies that would pass the memory cap); the cloud may
// send it again later.
inline constexpr std::string_view CodeAgentBusy = "agent_busy";

// One value per header name; the keys come out sorted in JSON.
using HeaderMap = std::map<std::string, std::string>;

// Records start with their own "type" literal, so a frame built in code is ready to send.
// Decoding sets every field from the payload, "type" included (missing keys decode as empty).

struct FrameType {
  std::string Type;
};

struct OptOutEntry {
  std::string DocID;
  std::string DocType;
  std::string URL;
};

struct HealthSnapshot {
  std::string AgentVersion;
  std::string UTMVersion;
  bool UTMReachable = false;
  std::string GostCertValidUntil;
  std::string RsaCertValidUntil;
  int OptOutQueueDepth = 0;
  std::vector<OptOutEntry> OptOut;
  std::string LastSuccessfulEgaisQueryAt;
  std::string LastError;
  bool ChestnyznakEnabled = false;
  std::string ChestnyznakBearerValidUntil;
  int DocCacheUndelivered = 0;
  std::int64_t DocCacheBytes = 0;
};

struct Ping {
  std::string Type{TypePing};
  HealthSnapshot Health;
};

struct RPCRequest {
  std::string Type{TypeRPC};
  std::string ID;
  std::string Service;
  std::string Method;
  std::string Path;
  HeaderMap Headers;
  std::string BodyB64;
};

struct RPCReply {
  std::string Type{TypeRPCReply};
  std::string ID;
  int Status = 0;
  HeaderMap Headers;
  std::string BodyB64;
};

struct Error {
  std::string Type{TypeError};
  std::string ID;
  std::string Code;
  std::string Message;
};

struct DocPushFrame {
  std::string Type{TypeDocPush};
  std::string DocType;
  std::string DocID;
  int UTMStatus = 0;
  HeaderMap UTMHeaders;
  std::string BodyB64;
  std::string FetchedAt;
};

struct DocRef {
  std::string DocType;
  std::string DocID;
  bool DeleteFromUTM = false;
};

struct DocAckFrame {
  std::string Type{TypeDocAck};
  std::vector<DocRef> Docs;
};

// What the agent sends over the tunnel.
using OutgoingFrame = std::variant<Ping, RPCReply, Error, DocPushFrame>;

// The answer of an RPC handler: a reply, or an error frame when Err is set (then Reply is
// not used).
struct RPCResult {
  RPCReply Reply;
  std::optional<Error> Err;
};

}  // namespace vorta::protocol
