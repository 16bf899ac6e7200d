#pragma once
// The document pusher: delivers the undelivered entries of the document cache to the vendor
// cloud as "doc_push" frames, strictly one at a time and oldest first, each waiting for its
// "doc_ack". A document whose acknowledgement does not come is parked with a growing pause, so
// that one bad document cannot hold up the others. An acknowledgement marks the document
// delivered (tombstone) and, when the cloud asks, deletes it from the UTM through the deleter.
//
// An acknowledgement counts only for a document that the cache holds undelivered; others are
// logged and ignored (no tombstone, no deletion from the UTM). The deletion the cloud asks for
// is recorded with the delivery and carried out by the delivery loop, not by the tunnel's
// reader, and only once the delivery is recorded; one that fails, or is cut short by a stop, is
// tried again later (after a restart too).
//
// The pusher knows the tunnel only through its write function; the tunnel calls OnConnect after
// every connection, OnDisconnect when it is gone (a push still waiting for its acknowledgement
// then stops waiting and goes out again on the next connection) and HandleAck for every
// "doc_ack" frame.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/wake.h"
#include "protocol/frames.h"
#include "transport/logger.h"

namespace vorta::docqueue {

class Store;

struct PusherOptions {
  // How long one pushed document waits for its acknowledgement.
  Clock::duration ackWait = std::chrono::seconds(30);
  // Pause after the first missed acknowledgement; each further miss doubles it, up to maxPause.
  Clock::duration firstPause = std::chrono::seconds(5);
  Clock::duration maxPause = std::chrono::seconds(300);
  // Largest body sent, in characters of base64; longer ones stay in the cache unsent.
  std::size_t maxBodyB64 = 4194304;
  // A deletion from the UTM that failed is tried again after this pause, doubled after every
  // further failure up to maxPause.
  Clock::duration firstDeletePause = std::chrono::seconds(5);
  // The clock of the parked times; steady clock if empty.
  std::function<Clock::time_point()> now;
};

class Pusher {
 public:
  // Sends one frame through the tunnel; an error when it could not be sent.
  using WriteFn = std::function<Result<void>(protocol::OutgoingFrame)>;
  // Deletes an acknowledged document from the UTM's outgoing folder. An error that carries
  // ErrNotInUTM means the UTM no longer has the document: nothing is left to do.
  using DeleteFn = std::function<Result<void>(const std::string& docType, const std::string& docID)>;

  using Options = PusherOptions;

  Pusher(std::shared_ptr<Store> store, WriteFn write, std::shared_ptr<transport::Logger> logger,
         Options opts = {});
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  // Installs the deleter used for acknowledgements that ask for deletion from the UTM.
  void SetOptOutDeleter(DeleteFn fn);
  // The tunnel has a connection that can carry frames: mark connected and start a pass.
  void OnConnect();
  // The tunnel's connection is gone: a push waiting for its acknowledgement stops waiting.
  void OnDisconnect();
  // Starts a pass soon (a document was cached or overwritten); never blocks.
  void Wake();
  // The delivery loop; returns when ctx ends.
  void Run(const Ctx& ctx);
  // Handles one "doc_ack" frame (on the tunnel's reading task).
  void HandleAck(const protocol::DocAckFrame& frame);

  bool Connected() const { return connected_.load(); }

 private:
  // One delivery pass over the undelivered entries; returns when it ends or ctx ends.
  void pass(const Ctx& ctx);
  // Carries out the recorded deletions from the UTM that are due.
  void runDeletes(const Ctx& ctx);
  void clearInFlight();
  Clock::time_point now() const;

  const std::shared_ptr<Store> store_;
  const WriteFn writeFn_;
  const std::shared_ptr<transport::Logger> logger_;
  const Options opts_;

  WakeSignal wake_;
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> disconnects_{0};

  std::mutex mu_;  // guards the fields below; never held while sending, waiting or doing I/O
  DeleteFn deleteFn_;
  std::string inFlightKey_;
  std::shared_ptr<WakeSignal> inFlightCh_;
  std::map<std::string, Clock::duration> backoff_;
  std::map<std::string, Clock::time_point> parked_;
  // Deletions from the UTM that failed: their pause and when they are due again.
  std::map<std::string, Clock::duration> deleteBackoff_;
  std::map<std::string, Clock::time_point> deleteDue_;
};

// Carried by a deleter's error when the UTM no longer has the document.
extern const Error ErrNotInUTM;

}  // namespace vorta::docqueue
