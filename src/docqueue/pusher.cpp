#include "docqueue/pusher.h"

#include <algorithm>

#include "docqueue/segment.h"
#include "docqueue/store.h"

namespace vorta::docqueue {

const Error ErrNotInUTM = Error::Sentinel("document is not in the UTM");

namespace {

// How long the idle loop sleeps between looks at its context; a wake-up or the end of the
// context ends the sleep at once, so this only bounds a single condition wait.
constexpr auto kIdleWait = std::chrono::hours(1);

}  // namespace

Pusher::Pusher(std::shared_ptr<Store> store, WriteFn write, std::shared_ptr<transport::Logger> logger,
               Options opts)
    : store_(std::move(store)),
      writeFn_(std::move(write)),
      logger_(logger ? std::move(logger) : std::make_shared<transport::Logger>("info")),
      opts_(std::move(opts)) {}

void Pusher::SetOptOutDeleter(DeleteFn fn) {
  std::lock_guard lk(mu_);
  deleteFn_ = std::move(fn);
}

void Pusher::OnConnect() {
  connected_.store(true);
  wake_.Notify();
}

void Pusher::OnDisconnect() {
  connected_.store(false);
  disconnects_.fetch_add(1);
  std::lock_guard lk(mu_);
  if (inFlightCh_) inFlightCh_->Notify();  // the waiting push learns that its connection is gone
}

void Pusher::Wake() { wake_.Notify(); }

Clock::time_point Pusher::now() const { return opts_.now ? opts_.now() : Clock::now(); }

void Pusher::clearInFlight() {
  std::lock_guard lk(mu_);
  inFlightKey_.clear();
  inFlightCh_.reset();
}

void Pusher::Run(const Ctx& ctx) {
  runDeletes(ctx);  // what a stop left undone last time
  while (!ctx->Done()) {
    if (!wake_.Wait(ctx, kIdleWait)) {
      runDeletes(ctx);
      continue;
    }
    runDeletes(ctx);
    if (!connected_.load()) continue;
    pass(ctx);
  }
}

void Pusher::runDeletes(const Ctx& ctx) {
  DeleteFn del;
  {
    std::lock_guard lk(mu_);
    del = deleteFn_;
  }
  if (!del) return;
  for (const auto& [type, id] : store_->PendingDeletes()) {
    if (ctx->Done()) return;
    const std::string key = Key(type, id);
    {
      std::lock_guard lk(mu_);
      if (auto it = deleteDue_.find(key); it != deleteDue_.end() && now() < it->second) continue;
    }
    auto r = del(type, id);
    if (r.has_error() && !Is(r.error(), ErrNotInUTM)) {
      // Said once; tried again later with a growing pause, also after a restart.
      std::lock_guard lk(mu_);
      auto it = deleteBackoff_.find(key);
      const bool first = it == deleteBackoff_.end();
      const Clock::duration pause = first ? opts_.firstDeletePause : std::min(it->second * 2, opts_.maxPause);
      deleteBackoff_[key] = pause;
      deleteDue_[key] = now() + pause;
      if (first) {
        logger_->Warn("docqueue: opt/out delete failed", "doc_type", type, "doc_id", id, "err", r.error());
      }
      continue;
    }
    if (r.has_error()) {
      logger_->Warn("docqueue: opt/out delete failed", "doc_type", type, "doc_id", id, "err", r.error());
    } else {
      logger_->Info("docqueue: deleted from /opt/out (vorta-owned)", "doc_type", type, "doc_id", id);
    }
    if (auto done = store_->DeleteDone(type, id); done.has_error()) {
      logger_->Warn("docqueue: tombstone update failed", "doc_type", type, "doc_id", id, "err", done.error());
    }
    std::lock_guard lk(mu_);
    deleteBackoff_.erase(key);
    deleteDue_.erase(key);
  }
}

void Pusher::pass(const Ctx& ctx) {
  store_->FlushMemRetry();
  // The pass walks the list without bodies and reads each entry only when its turn comes, so
  // a large backlog is never held in memory at once.
  auto list = store_->ListUndeliveredRefs();
  if (!list) {
    logger_->Warn("docqueue: list failed", "err", list.error());
    return;
  }
  for (const EntryRef& ref : *list) {
    if (!connected_.load() || ctx->Done()) return;
    const std::string key = ref.Key();
    {
      std::lock_guard lk(mu_);
      auto it = parked_.find(key);
      if (it != parked_.end() && now() < it->second) continue;
    }
    if (ref.bodyB64Len > opts_.maxBodyB64) {
      logger_->Warn("docqueue: body too large, skipping", "doc_type", ref.docType, "doc_id", ref.docID,
                    "b64_len", ref.bodyB64Len);
      continue;
    }
    auto got = store_->GetUndelivered(ref.docType, ref.docID);
    if (!got || !got->has_value()) continue;  // acknowledged or removed since the listing
    CacheEntry& e = **got;
    if (e.bodyB64.size() > opts_.maxBodyB64) continue;  // replaced by a larger body meanwhile

    auto ack = std::make_shared<WakeSignal>();
    const std::uint64_t disconnects = disconnects_.load();
    {
      std::lock_guard lk(mu_);
      inFlightKey_ = key;
      inFlightCh_ = ack;
    }
    protocol::DocPushFrame frame;
    frame.DocType = e.docType;
    frame.DocID = e.docID;
    frame.UTMStatus = e.utmStatus;
    frame.UTMHeaders = std::move(e.utmHeaders);  // the entry is not needed after its push
    frame.BodyB64 = std::move(e.bodyB64);
    frame.FetchedAt = e.fetchedAt;
    if (auto sent = writeFn_(protocol::OutgoingFrame(std::move(frame))); !sent) {
      // The connection is gone; the next connection starts a new pass from the oldest entry.
      clearInFlight();
      connected_.store(false);
      return;
    }

    bool acked = ack->Wait(ctx, opts_.ackWait);
    clearInFlight();
    // The connection that carried the push is gone: no acknowledgement will come on it. The
    // document is offered again on the next connection, without a pause.
    if (disconnects_.load() != disconnects) return;
    if (acked) {
      runDeletes(ctx);
      continue;
    }
    if (ctx->Done()) return;

    Clock::duration pause;
    {
      std::lock_guard lk(mu_);
      auto it = backoff_.find(key);
      pause = it == backoff_.end() ? opts_.firstPause : std::min(it->second * 2, opts_.maxPause);
      backoff_[key] = pause;
      parked_[key] = now() + pause;
    }
    logger_->Warn("docqueue: ack timeout, backing off", "doc_type", e.docType, "doc_id", e.docID,
                  "backoff", pause);
  }
}

void Pusher::HandleAck(const protocol::DocAckFrame& frame) {
  bool deletes = false;
  for (const protocol::DocRef& d : frame.Docs) {
    const std::string key = Key(d.DocType, d.DocID);
    if (!store_->IsUndelivered(d.DocType, d.DocID)) {
      // Not a document the agent pushed and still holds: an acknowledgement cannot create a
      // tombstone for it, nor delete anything from the UTM.
      logger_->Warn("docqueue: ack for a document that is not awaiting delivery, ignored", "doc_type", d.DocType,
                    "doc_id", d.DocID);
      continue;
    }
    DeleteFn del;
    {
      std::lock_guard lk(mu_);
      del = deleteFn_;
    }
    const bool deleteAsked = d.DeleteFromUTM && del;
    // The delivery is recorded before the waiting loop is released: released first, the loop
    // could start its next pass, still find the entry's file and push the document again.
    if (auto r = store_->MarkDelivered(d.DocType, d.DocID, deleteAsked); !r) {
      logger_->Warn("docqueue: ack mark-delivered failed", "doc_type", d.DocType, "doc_id", d.DocID,
                    "err", r.error());
    } else {
      deletes = deletes || deleteAsked;
    }
    {
      std::lock_guard lk(mu_);
      if (key == inFlightKey_ && inFlightCh_) inFlightCh_->Notify();
      backoff_.erase(key);
      parked_.erase(key);
    }
    logger_->Info("docqueue: ack received", "doc_type", d.DocType, "doc_id", d.DocID);
  }
  // The deletions go to the delivery loop: the tunnel's reader does not wait for the UTM.
  if (deletes) wake_.Notify();
}

}  // namespace vorta::docqueue
