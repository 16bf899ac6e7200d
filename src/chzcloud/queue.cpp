// The push queue: openings and keg taps that could not be delivered at once wait here, on disk,
// until the cloud takes them, also across restarts.

#include <cmath>

#include "base/base64.h"
#include "base/quote.h"
#include "chzcloud/client.h"
#include "chzcloud/json_util.h"
#include "chzcloud/segment.h"
#include "docqueue/store.h"
#include "secrets/secrets.h"
#include "transport/logger.h"

namespace vorta::chzcloud {

namespace {

// Keys longer than this are shown cut in error texts.
constexpr std::size_t kQuotedKeyLen = 128;

bool isQueueType(std::string_view t) { return t == kPushType || t == kKegTapType; }

std::string quoteKey(std::string_view key) {
  if (key.size() <= kQuotedKeyLen) return QuoteText(key);
  return QuoteText(key.substr(0, kQuotedKeyLen)) + "... (" + std::to_string(key.size()) + " bytes)";
}

// The segment that names an item, or the error for a key that cannot name one.
Result<std::string> itemName(const std::string& key, std::string_view emptyMsg, std::string_view invalidMsg) {
  if (key.empty()) return Error::New(std::string(emptyMsg));
  std::string seg = sanitizeSegment(key);
  if (!docqueue::ValidateSegment(seg) || seg.size() > kMaxSegmentLen) {
    return Error::New(std::string(invalidMsg) + " " + quoteKey(key));
  }
  return seg;
}

}  // namespace

// ---- queuing -----------------------------------------------------------------------------------

Result<void> Client::Enqueue(const Vskrytie& v) {
  auto name = itemName(v.idempotencyKey, "chzcloud: empty idempotency key", "chzcloud: invalid idempotency key");
  if (!name) return name.error();
  return enqueue(kPushType, *name, EncodeVskrytie(v), "chzcloud: wrap vskrytie", "chzcloud: enqueue");
}

Result<void> Client::EnqueueKegTap(const KegTap& t) {
  auto name = itemName(t.cis, "chzcloud: empty keg cis", "chzcloud: invalid keg cis");
  if (!name) return name.error();
  return enqueue(kKegTapType, *name, EncodeKegTap(t), "chzcloud: wrap keg-tap", "chzcloud: enqueue keg-tap");
}

Result<void> Client::enqueue(std::string_view docType, const std::string& name, const std::string& json,
                             std::string_view wrapFailure, std::string_view putFailure) {
  auto wrapped = secrets::Wrap(json);
  if (!wrapped) return Error::Wrap(wrapFailure, wrapped.error());
  Result<void> put;
  {
    std::lock_guard lk(putMu_);
    put = store_->Put(docType, name, 0, {}, Base64Encode(*wrapped), "", FormatRFC3339(now()));
  }
  // A failed write leaves the item in the store's memory, from where the loop still sends it.
  wake_.Notify();
  if (!put) return Error::Wrap(putFailure, put.error());
  return {};
}

void Client::Wake() { wake_.Notify(); }

void Client::SetKegPourSource(PourSourceFn source, PourSyncFn sync) {
  std::lock_guard lk(pourMu_);
  pourSrc_ = std::move(source);
  pourSync_ = std::move(sync);
}

// ---- the loop ----------------------------------------------------------------------------------

void Client::Run(const Ctx& ctx) {
  requeueDeadLetters();
  while (!ctx->Done()) {
    flush(ctx);
    wake_.Wait(ctx, opts_.queueTick);
  }
}

void Client::flush(const Ctx& ctx) {
  // Items whose file could not be written (a full disk) get another chance to reach the disk.
  store_->FlushMemRetry();
  // The listing has no bodies; each item is read when its turn comes, so a long queue is never
  // held in memory at once.
  auto refs = store_->ListUndeliveredRefs();
  if (!refs) {
    logger_->Warn("chzcloud: не удалось перечитать очередь", "err", refs.error());
    return;
  }
  for (const auto& ref : *refs) {
    if (!isQueueType(ref.docType)) continue;
    if (ctx->Done()) return;
    if (parked(ref.docID)) continue;
    auto got = store_->GetUndelivered(ref.docType, ref.docID);
    if (!got || !got->has_value()) continue;  // gone since the listing
    const docqueue::CacheEntry& item = **got;
    auto sent = send(ctx, item);
    if (sent) {
      clearReject(item.docID);
      deleteIfUnchanged(item, "chzcloud: не удалось удалить доставленный элемент");
      logger_->Info("chzcloud: вскрытие доставлено", "doc_id", item.docID);
      continue;
    }
    if (ctx->Done()) return;  // cut short by the stop: not a failure of the item
    handleFailure(item, sent.error());
  }
  flushKegPours(ctx);
}

SendResult<void> Client::send(const Ctx& ctx, const docqueue::CacheEntry& item) {
  auto raw = Base64Decode(item.bodyB64);
  if (!raw) {
    deleteIfUnchanged(item, "chzcloud: не удалось удалить повреждённый элемент очереди");
    return SendFailure{.err = Error::Wrap("chzcloud: corrupt queued body (dropped)", raw.error())};
  }
  std::string body = secrets::Unwrap(*raw);
  std::string_view path;
  if (item.docType == kPushType) {
    path = kVskrytiePath;
  } else if (item.docType == kKegTapType) {
    path = kKegTapPath;
  } else {
    return SendFailure{.err = Error::New("chzcloud: unknown queued doc-type " + QuoteText(item.docType))};
  }
  // Unwrap gives back what it cannot open (a body wrapped on another computer, damaged bytes);
  // that is no record for the cloud.
  if (!detail::isJSONObject(body)) {
    return SendFailure{.err = Error::New("chzcloud: queued body is not readable on this computer"), .unreadable = true};
  }
  auto answer = postRecord(ctx, std::string(path), body, opts_.sendLimit);
  if (!answer) return answer.error();
  return {};
}

void Client::handleFailure(const docqueue::CacheEntry& item, const SendFailure& f) {
  const std::string& id = item.docID;
  switch (Classify(f)) {
    case FailureClass::Temporary:
      clearReject(id);
      logger_->Warn("chzcloud: отправка вскрытия не удалась — оставлено в очереди", "doc_id", id, "err", f.err);
      return;
    case FailureClass::Malformed:
      if (moveToDeadLetter(kMalformedPrefix, item)) {
        clearReject(id);
        logger_->Warn("chzcloud: вскрытие отклонено облаком (некорректный запрос) — перемещено в dead-letter", "doc_id",
                      id, "status", f.status);
      }
      return;
    case FailureClass::Unreadable:
      if (moveToDeadLetter(kMalformedPrefix, item)) {
        clearReject(id);
        logger_->Error("chzcloud: элемент очереди нечитаем на этом компьютере — перемещён в dead-letter", "doc_id", id,
                       "err", f.err);
      }
      return;
    case FailureClass::Rejected: {
      const int attempts = bumpReject(id);
      if (attempts < opts_.deadLetterAttempts) {
        logger_->Warn("chzcloud: вскрытие отклонено облаком — повтор с задержкой", "doc_id", id, "status", f.status,
                      "attempts", attempts);
        return;
      }
      if (moveToDeadLetter(kRejectedPrefix, item)) {
        clearReject(id);
        logger_->Error(
            "chzcloud: вскрытие отклоняется облаком — перемещено в dead-letter после исчерпания попыток (вернётся в "
            "очередь при перезапуске агента)",
            "doc_id", id, "attempts", attempts, "last_status", f.status);
      }
      return;
    }
  }
}

void Client::deleteIfUnchanged(const docqueue::CacheEntry& item, std::string_view failureMsg) {
  std::lock_guard lk(putMu_);
  auto current = store_->GetUndelivered(item.docType, item.docID);
  if (current && current->has_value() && (*current)->bodySHA256 != item.bodySHA256) {
    return;  // queued again meanwhile: the newer item stays for the next flush
  }
  if (auto del = store_->Delete(item.docType, item.docID); !del) {
    logger_->Warn(failureMsg, "doc_id", item.docID, "err", del.error());
  }
}

// ---- keg pours ---------------------------------------------------------------------------------

void Client::flushKegPours(const Ctx& ctx) {
  PourSourceFn source;
  PourSyncFn sync;
  {
    std::lock_guard lk(pourMu_);
    source = pourSrc_;
    sync = pourSync_;
  }
  if (!source) return;
  std::vector<PourRow> rows = source();
  if (rows.empty()) return;
  for (const auto& r : rows) {
    if (!std::isfinite(r.pouredL)) {
      logger_->Warn("chzcloud: не удалось сериализовать наливы", "err",
                    "json: unsupported value: " + transport::LogText(r.pouredL));
      return;
    }
  }
  auto answer = postRecord(ctx, "/api/agent/chz/keg-pours", EncodePourBatch(rows), opts_.sendLimit);
  if (!answer) {
    if (answer.error().IsSendError()) {
      logger_->Warn("chzcloud: облако отклонило наливы — повтор в следующем цикле", "status", answer.error().status);
    } else {
      logger_->Warn("chzcloud: отправка наливов не удалась — повтор в следующем цикле", "err", answer.error().err);
    }
    return;
  }
  if (sync) sync(rows);
  logger_->Info("chzcloud: наливы доставлены", "rows", rows.size());
}

}  // namespace vorta::chzcloud
