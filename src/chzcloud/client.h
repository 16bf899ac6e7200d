#pragma once
// The vendor cloud's marking API client. Besides the tunnel, the agent talks to this API over
// plain HTTPS: it pulls the product catalogue, the stock balances ("ostatki") and the CertTK,
// pushes a freshly minted CertTK, and delivers bottle openings ("vskrytie") and keg taps, first
// synchronously and, when that fails, through a durable queue (two document stores: the queue
// and its dead letters) that also carries keg pour totals.
//
// Every request but the bootstrap carries the agent secret in "X-Agent-Secret". The client is
// shared by the local API's request tasks, the poll tasks and its own queue loop (Run).
//
// Queue items are document-store entries: type "chz_push" (an opening) or "chz_keg_tap", named
// by the sanitised idempotency key or keg code, the record's JSON wrapped machine-bound and
// base64-encoded. Temporary failures are retried at every flush; an item the cloud calls
// malformed (400, 422) goes to the dead letters as "malformed--{id}" at once; an item it keeps
// refusing is paused 60 s, doubling up to 30 min, and moved there as "rejected--{id}" at the
// 20th refusal in a row. Rejected dead letters return to the queue at the next start.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "base/wake.h"
#include "chzcloud/catalog.h"
#include "chzcloud/records.h"
#include "chzcloud/send_failure.h"

namespace vorta::docqueue {
class Store;
struct CacheEntry;
}  // namespace vorta::docqueue
namespace vorta::net {
class HttpClient;
}
namespace vorta::transport {
class Logger;
}

namespace vorta::chzcloud {

inline constexpr std::string_view kPushType = "chz_push";
inline constexpr std::string_view kKegTapType = "chz_keg_tap";
inline constexpr std::string_view kMalformedPrefix = "malformed--";
inline constexpr std::string_view kRejectedPrefix = "rejected--";
inline constexpr std::string_view kVskrytiePath = "/api/agent/chz/vskrytie";
inline constexpr std::string_view kKegTapPath = "/api/agent/chz/keg-tap";

// The limit of the HTTP client that New makes when it is given none.
inline constexpr auto kHTTPTimeout = std::chrono::seconds(30);

struct ClientOptions {
  Clock::duration queueTick = std::chrono::seconds(30);  // the queue loop's flush period
  Clock::duration sendLimit = std::chrono::seconds(30);  // one queued item, one pour batch
  Clock::duration syncLimit = std::chrono::seconds(5);   // SendNow, SendKegTapNow
  Clock::duration pollLimit = std::chrono::seconds(30);  // one catalogue or stock poll
  Clock::duration defaultPollInterval = std::chrono::seconds(300);  // for an interval <= 0
  Clock::duration firstRejectPause = std::chrono::seconds(60);
  Clock::duration maxRejectPause = std::chrono::seconds(1800);
  int deadLetterAttempts = 20;  // refusals in a row that move an item to the dead letters
  std::function<SysTime()> now;                  // stamps and catalogue resolution; system clock if empty
  std::function<Clock::time_point()> steadyNow;  // rejection pauses; steady clock if empty
};

using CatalogApplyFn = std::function<void(const CatalogSnapshot&)>;
using OstatkiApplyFn = std::function<void(const std::string& refreshedAt, const std::vector<OstatkiRow>& rows)>;
// The keg registry's pending pour totals, and its acknowledgement of delivered ones.
using PourSourceFn = std::function<std::vector<PourRow>()>;
using PourSyncFn = std::function<void(const std::vector<PourRow>&)>;

class Client;

// baseURL loses its trailing "/" and may be empty (every request then fails and queued items
// stay queued). deadLetter may be null: refused items are then deleted with an error log.
// A null HTTP client is replaced by one with a 30 s limit; a null logger by one at info level.
std::shared_ptr<Client> New(std::string baseURL, std::string secret, std::shared_ptr<docqueue::Store> store,
                            std::shared_ptr<docqueue::Store> deadLetter, std::shared_ptr<const net::HttpClient> httpc,
                            std::shared_ptr<const transport::Logger> logger, ClientOptions opts = {});

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  const std::string& BaseURL() const { return baseURL_; }

  // ---- pulls and the CertTK push (the caller's context bounds them) --------------------------

  // GET /api/agent/chz/catalog?connectionId=..&inn=.., resolved at the current time.
  Result<CatalogSnapshot> PullCatalog(const Ctx& ctx, const std::string& inn, const std::string& connectionId) const;
  // GET /api/agent/chz/ostatki?inn=..&location=..
  Result<OstatkiResult> PullOstatki(const Ctx& ctx, const std::string& inn, const std::string& location) const;
  // GET /api/agent/chz/certtk?inn=..
  Result<CertTKResult> PullCertTK(const Ctx& ctx, const std::string& inn) const;
  // POST /api/agent/chz/certtk.
  Result<void> PushCertTK(const Ctx& ctx, const CertTKUpload& upload) const;

  // ---- synchronous delivery, 5 s ------------------------------------------------------------

  // POST /api/agent/chz/vskrytie: the cloud's verdict ("opened" or "error" when it gives none).
  SendResult<std::string> SendNow(const Ctx& ctx, const Vskrytie& v) const;
  // POST /api/agent/chz/keg-tap: the cloud's view of the keg (empty when it gives none).
  SendResult<KegTapKeg> SendKegTapNow(const Ctx& ctx, const KegTap& t) const;

  // ---- polls: one at once, then one per interval (300 s when not positive), until ctx ends ---

  void RunCatalogPoll(const Ctx& ctx, Clock::duration interval, const std::string& inn, const std::string& connectionId,
                      const CatalogApplyFn& apply) const;
  void RunOstatkiPoll(const Ctx& ctx, Clock::duration interval, const std::string& inn, const std::string& location,
                      const OstatkiApplyFn& apply) const;

  // ---- the queue ------------------------------------------------------------------------------

  // Queue an opening under its sanitised idempotency key (replacing an item of the same key) and
  // wake the loop. Errors: "chzcloud: empty idempotency key", "chzcloud: invalid idempotency
  // key %q" (also for a key too long to name a file), "chzcloud: wrap vskrytie: ...",
  // "chzcloud: enqueue: ..." (the store then keeps the item in memory and it is still sent).
  Result<void> Enqueue(const Vskrytie& v);
  // The same for a keg tap, under its sanitised code ("chzcloud: empty keg cis", ...).
  Result<void> EnqueueKegTap(const KegTap& t);
  // Starts a flush soon; never blocks.
  void Wake();
  // The keg registry's pour totals and their acknowledgement; either may be empty.
  void SetKegPourSource(PourSourceFn source, PourSyncFn sync);
  // The queue loop: rejected dead letters back into the queue, then a flush at once, at every
  // wake-up and every tick, until ctx ends.
  void Run(const Ctx& ctx);

  // One pass of Run over the queue, then the pending pours (public for tests).
  void flush(const Ctx& ctx);
  // Run's first step (public for tests).
  void requeueDeadLetters();

 private:
  friend std::shared_ptr<Client> New(std::string, std::string, std::shared_ptr<docqueue::Store>,
                                     std::shared_ptr<docqueue::Store>, std::shared_ptr<const net::HttpClient>,
                                     std::shared_ptr<const transport::Logger>, ClientOptions);
  Client(std::string baseURL, std::string secret, std::shared_ptr<docqueue::Store> store,
         std::shared_ptr<docqueue::Store> deadLetter, std::shared_ptr<const net::HttpClient> httpc,
         std::shared_ptr<const transport::Logger> logger, ClientOptions opts);

  struct rejectState {
    int attempts = 0;
    Clock::duration backoff{};
    Clock::time_point nextRetry{};
  };

  // HTTP.
  Result<std::string> getJSON(const Ctx& ctx, const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& params) const;
  Result<void> postJSON(const Ctx& ctx, const std::string& path, const std::string& body) const;
  // POST of an opening, keg tap or queued body: the answer's body, or how it failed.
  SendResult<std::string> postRecord(const Ctx& ctx, const std::string& path, const std::string& body,
                                     Clock::duration limit) const;

  // Queue.
  Result<void> enqueue(std::string_view docType, const std::string& name, const std::string& json,
                       std::string_view wrapFailure, std::string_view putFailure);
  SendResult<void> send(const Ctx& ctx, const docqueue::CacheEntry& item);
  void handleFailure(const docqueue::CacheEntry& item, const SendFailure& f);
  // Deletes a delivered, moved or dropped item unless it was queued again meanwhile.
  void deleteIfUnchanged(const docqueue::CacheEntry& item, std::string_view failureMsg);
  bool moveToDeadLetter(std::string_view prefix, const docqueue::CacheEntry& item);
  void flushKegPours(const Ctx& ctx);

  // Rejection state.
  bool parked(const std::string& docID);
  int bumpReject(const std::string& docID);
  void clearReject(const std::string& docID);

  SysTime now() const;
  Clock::time_point steadyNow() const;

  const std::string baseURL_;
  const std::string secret_;
  const std::shared_ptr<docqueue::Store> store_;
  const std::shared_ptr<docqueue::Store> deadLetter_;
  const std::shared_ptr<const net::HttpClient> httpc_;
  const std::shared_ptr<const transport::Logger> logger_;
  const ClientOptions opts_;

  WakeSignal wake_;

  // Held while an item is written to the queue and while the loop checks that an item it has
  // delivered (or moved away) is still the one it sent before deleting it, so that an opening or
  // keg tap queued again meanwhile under the same name is never deleted unsent.
  std::mutex putMu_;

  std::mutex rejMu_;  // guards rejects_
  std::map<std::string, rejectState> rejects_;

  std::mutex pourMu_;  // guards the pair below
  PourSourceFn pourSrc_;
  PourSyncFn pourSync_;
};

}  // namespace vorta::chzcloud
