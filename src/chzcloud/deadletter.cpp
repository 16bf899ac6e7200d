// Dead letters: items the cloud called malformed, or kept refusing, wait in a store of their own
// under a prefixed name. Refused ones return to the queue at the next start, malformed ones stay
// until someone looks at them.

#include "base/base64.h"
#include "chzcloud/client.h"
#include "docqueue/store.h"
#include "transport/logger.h"

namespace vorta::chzcloud {

// True tells the caller that the item has been dealt with, false that it stays in the queue.
// Failing to delete the queued copy does not change the result, as deleteIfUnchanged returns
// nothing.
bool Client::moveToDeadLetter(std::string_view prefix, const docqueue::CacheEntry& item) {
  if (!deadLetter_) {
    deleteIfUnchanged(item, "chzcloud: не удалось удалить отклонённый элемент");
    logger_->Error("chzcloud: dead-letter хранилище недоступно — вскрытие УДАЛЕНО (legacy-поведение)", "doc_id",
                   item.docID);
    return true;
  }
  // The copy is written before the queued item is deleted, so a stop between the two steps leaves
  // the item in both stores and not in neither. An item "abc" is stored as "rejected--abc" or
  // "malformed--abc", and the prefix later decides whether it may return.
  auto put = deadLetter_->Put(item.docType, std::string(prefix) + item.docID, item.utmStatus, item.utmHeaders,
                              item.bodyB64, item.bodySHA256, item.fetchedAt);
  if (!put) {
    logger_->Error("chzcloud: не удалось записать вскрытие в dead-letter — оставлено в очереди", "doc_id", item.docID,
                   "err", put.error());
    return false;
  }
  deleteIfUnchanged(item, "chzcloud: не удалось удалить элемент после переноса в dead-letter");
  return true;
}

void Client::requeueDeadLetters() {
  if (!deadLetter_) return;
  auto items = deadLetter_->ListUndelivered();
  if (!items) {
    logger_->Warn("chzcloud: не удалось перечитать dead-letter хранилище", "err", items.error());
    return;
  }
  int requeued = 0;
  int malformedRetained = 0;
  int unreadable = 0;
  for (const auto& item : *items) {
    if (item.docType != kPushType && item.docType != kKegTapType) continue;
    if (!item.docID.starts_with(kRejectedPrefix)) {
      ++malformedRetained;  // "malformed--", or no prefix at all: left for a person to look at
      continue;
    }
    // Restores the name the item had in the queue: "rejected--abc" becomes "abc".
    const std::string id = item.docID.substr(kRejectedPrefix.size());
    Error bad;
    // The decoded body is thrown away; decoding only proves that the item can be read before it
    // goes back. An empty message in bad means both checks passed.
    if (auto body = Base64Decode(item.bodyB64); !body) {
      bad = body.error();
    } else if (!docqueue::ValidateSegment(id)) {
      bad = Error::New("invalid segment " + id);
    }
    if (!bad.Message().empty()) {
      logger_->Warn("chzcloud: нечитаемый dead-letter элемент — оставлен на месте", "doc_id", item.docID, "err", bad);
      ++unreadable;
      continue;
    }
    Result<void> put;
    {
      // putMu_ keeps this write from falling between the loop's check that an item is unchanged
      // and its deletion. It is held for the Put alone.
      std::lock_guard lk(putMu_);
      put = store_->Put(item.docType, id, item.utmStatus, item.utmHeaders, item.bodyB64, item.bodySHA256,
                        item.fetchedAt);
    }
    if (!put) {
      logger_->Warn("chzcloud: не удалось вернуть dead-letter элемент в очередь — оставлен на месте", "doc_id",
                    item.docID, "err", put.error());
      // The summary's "unreadable" figure therefore also includes readable items that the queue
      // store refused.
      ++unreadable;
      continue;
    }
    // Drops the old refusal count and pause, so the returned item starts again from zero.
    clearReject(id);
    // Deleted only after the queue has the item. If this fails, the item still counts as requeued,
    // and its remaining dead letter will be requeued again at the next start.
    if (auto del = deadLetter_->Delete(item.docType, item.docID); !del) {
      logger_->Warn("chzcloud: не удалось удалить dead-letter элемент после возврата в очередь", "doc_id", item.docID,
                    "err", del.error());
    }
    ++requeued;
  }
  if (requeued > 0 || malformedRetained > 0 || unreadable > 0) {
    logger_->Info("chzcloud: dead-letter обработан при старте", "requeued", requeued, "malformed_retained",
                  malformedRetained, "unreadable", unreadable);
  }
}

}  // namespace vorta::chzcloud
