#pragma once
// Bottle-opening capture: the till's report of an opened bottle, checked and turned into the
// record that the marking cloud takes; sent at once, or queued when the cloud cannot take it, so
// that the till is never held up and no reported opening is lost. Internal to localapi.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fields.h"
#include "chzcloud/records.h"

namespace vorta::chzcloud {
class Client;
}
namespace vorta::transport {
class Logger;
}

namespace vorta::localapi {

// The body of POST /local/v1/vskrytie-capture.
struct vskrytieRequest {
  std::string exciseStamp;
  std::string printedSerial;
  std::string productId;
  std::string ean;
  long long tareVolumeMl = 0;
  std::string station;
  std::string user;
  std::string openedAtUtc;
  std::string idempotencyKey;
  std::string kind;  // null reads as empty

  void bind(JSONFields& f);
};

// True for 68 digits and capital Latin letters, or 150 characters of the base64 alphabet.
bool isValidExciseStamp(std::string_view text);

// The record for the cloud without the shop's identifiers, or the refusal whose message is the
// answer's text ("invalid excise stamp format", "exciseStamp or printedSerial is required",
// "invalid printed serial format").
Result<chzcloud::Vskrytie> vskrytieFromRequest(const vskrytieRequest& req);

struct CaptureResult {
  std::string verdict;  // the cloud's, or "queued"
  std::string source;   // "cloud" or "queue"
};

// Sends the record at once; when that fails, queues it. Fails only when both failed.
Result<CaptureResult> deliverVskrytie(const Ctx& ctx, chzcloud::Client& cloud, const chzcloud::Vskrytie& v,
                                      const transport::Logger* logger);

}  // namespace vorta::localapi
