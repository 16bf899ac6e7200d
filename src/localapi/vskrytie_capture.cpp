/*
 * Checks a till's report of an opened bottle, turns it into a cloud record and delivers that
 * record. vskrytieFromRequest has to come first, since deliverVskrytie passes on what it gets
 * without checking it. Delivery tries the cloud, then the queue, and CaptureResult.source names
 * the one that took the record.
 */
#include "localapi/vskrytie_capture.h"

#include <re2/re2.h>

#include "chzcloud/client.h"
#include "transport/logger.h"

namespace vorta::localapi {

namespace {

// Compiled once, on first use.
const RE2& stampMarks() {
  static const RE2 re("^[0-9A-Z]{68}$");
  return re;
}
const RE2& stampBase64() {
  static const RE2 re("^[0-9A-Za-z+/=]{150}$");
  return re;
}
const RE2& printedSerial() {
  static const RE2 re("^[0-9]{3} ?[0-9]{8}$");
  return re;
}

}  // namespace

void vskrytieRequest::bind(JSONFields& f) {
  f.Str("exciseStamp", exciseStamp)
      .Str("printedSerial", printedSerial)
      .Str("productId", productId)
      .Str("ean", ean)
      .Int("tareVolumeMl", tareVolumeMl)
      .Str("station", station)
      .Str("user", user)
      .Str("openedAtUtc", openedAtUtc)
      .Str("idempotencyKey", idempotencyKey)
      .Str("kind", kind);
}

bool isValidExciseStamp(std::string_view text) {
  // Both patterns fix the length, so a text can match at most one of them.
  return RE2::FullMatch(text, stampMarks()) || RE2::FullMatch(text, stampBase64());
}

Result<chzcloud::Vskrytie> vskrytieFromRequest(const vskrytieRequest& req) {
  std::string serial;
  if (!req.exciseStamp.empty()) {
    // A valid stamp wins: the serial is then neither checked nor sent.
    if (!isValidExciseStamp(req.exciseStamp)) return Error::New("invalid excise stamp format");
  } else {
    if (req.printedSerial.empty()) return Error::New("exciseStamp or printedSerial is required");
    if (!RE2::FullMatch(req.printedSerial, printedSerial())) return Error::New("invalid printed serial format");
    serial = req.printedSerial;
    // The pattern admits only 11 or 12 characters, and 11 means the space is absent: "12345678901"
    // becomes "123 45678901".
    if (serial.size() != 12) serial.insert(3, " ");  // always "SSS NNNNNNNN"
  }
  chzcloud::Vskrytie v;
  v.exciseStamp = req.exciseStamp;
  v.printedSerial = serial;
  v.productId = req.productId;
  v.ean = req.ean;
  v.tareVolumeMl = req.tareVolumeMl;
  v.station = req.station;
  v.user = req.user;
  v.openedAtUtc = req.openedAtUtc;
  // Falls back to the stamp, then to the serial with its space, so both spellings of a serial give
  // the same key.
  v.idempotencyKey = !req.idempotencyKey.empty() ? req.idempotencyKey
                     : !req.exciseStamp.empty()  ? req.exciseStamp
                                                 : serial;
  // For "bottle" the field keeps the record's own default; other values, even an empty one, are
  // copied.
  if (req.kind != "bottle") v.kind = req.kind;
  return v;
}

Result<CaptureResult> deliverVskrytie(const Ctx& ctx, chzcloud::Client& cloud, const chzcloud::Vskrytie& v,
                                      const transport::Logger* logger) {
  auto sent = cloud.SendNow(ctx, v);
  if (sent) return CaptureResult{std::move(*sent), "cloud"};
  if (logger) logger->Warn("localapi: синхронная отправка вскрытия не удалась — ставим в очередь", "err", sent.error().err);
  // The queue gets the same record, idempotency key included, so both attempts carry one key.
  if (auto queued = cloud.Enqueue(v); !queued) {
    if (logger) logger->Warn("localapi: не удалось поставить вскрытие в очередь", "err", queued.error());
    return queued.error();
  }
  return CaptureResult{"queued", "queue"};
}

}  // namespace vorta::localapi
