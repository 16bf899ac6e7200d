#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/digest.h"
#include "docqueue/fixture.h"
#include "docqueue/pusher.h"

namespace vorta::docqueue {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::StoreTest;

// Waits (polling) until pred holds or the timeout passes; the result of pred at the end.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The cloud side of the tunnel as the pusher sees it: every pushed frame is recorded; a send
// fails while `failSends` is set.
class FakeTunnel {
 public:
  Result<void> Write(const protocol::OutgoingFrame& f) {
    std::lock_guard lk(mu_);
    if (failSends) return Error::New("use of closed network connection");
    pushes_.push_back(std::get<protocol::DocPushFrame>(f));
    return {};
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return pushes_.size();
  }
  protocol::DocPushFrame At(size_t i) {
    std::lock_guard lk(mu_);
    return pushes_.at(i);
  }
  // Waits for push number n (from 1) and gives its document identifier.
  std::string WaitPush(size_t n) {
    if (!eventually([&] { return Count() >= n; })) return "<no push " + std::to_string(n) + ">";
    return At(n - 1).DocID;
  }
  std::vector<std::string> IDs() {
    std::lock_guard lk(mu_);
    std::vector<std::string> ids;
    for (auto& p : pushes_) ids.push_back(p.DocID);
    return ids;
  }

  std::atomic<bool> failSends{false};

 private:
  std::mutex mu_;
  std::vector<protocol::DocPushFrame> pushes_;
};

class PusherTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = open();
    ASSERT_TRUE(store_);
    logger_ = std::make_shared<transport::Logger>("debug", [this](std::string_view l) {
      std::lock_guard lk(logMu_);
      lines_.emplace_back(l);
    });
    opts_.ackWait = 5s;
    opts_.now = [this] { return Clock::time_point(clock_.load()); };
  }
  void TearDown() override {
    stop();
    StoreTest::TearDown();
  }

  void start() {
    pusher_ = std::make_shared<Pusher>(
        store_, [this](const protocol::OutgoingFrame& f) { return tunnel_.Write(f); }, logger_, opts_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::jthread([p = pusher_, ctx = ctx] { p->Run(ctx); });
  }
  void stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }

  void add(const std::string& type, const std::string& id, const std::string& fetchedAt,
           std::string body = "PGE+") {
    ASSERT_FALSE(store_->Put(type, id, 200, {}, std::move(body), "", fetchedAt).has_error());
  }
  void ack(const std::string& type, const std::string& id, bool deleteFromUTM = false) {
    protocol::DocAckFrame f;
    f.Docs.push_back({type, id, deleteFromUTM});
    pusher_->HandleAck(f);
  }
  void advance(Clock::duration d) { clock_.store(clock_.load() + d); }

  std::vector<std::string> logs(std::string_view containing) {
    std::lock_guard lk(logMu_);
    std::vector<std::string> out;
    for (auto& l : lines_) {
      if (l.find(containing) != std::string::npos) out.push_back(l.substr(l.find(']') + 2));
    }
    return out;
  }
  size_t undelivered() { return store_->ListUndelivered()->size(); }

  std::shared_ptr<Store> store_;
  std::shared_ptr<transport::Logger> logger_;
  Pusher::Options opts_;
  std::atomic<Clock::duration> clock_{Clock::duration(1h)};
  FakeTunnel tunnel_;
  std::shared_ptr<Pusher> pusher_;
  CancelFn cancel_;
  std::jthread runner_;
  std::mutex logMu_;
  std::vector<std::string> lines_;
};

TEST_F(PusherTest, DocumentsCachedWhileDisconnectedGoOutOldestFirstOneAtATime) {
  // Names in the reverse order of their times: the order is the fetch time, not the name.
  ASSERT_FALSE(store_->Put("WayBill_v4", "a", 200, {{"Content-Type", "application/xml"}}, "PGE+", "",
                           "2026-01-02T10:00:03Z")
                   .has_error());
  add("WayBill_v4", "b", "2026-01-02T10:00:02Z");
  add("TTNHISTORYF2REG", "c", "2026-01-02T10:00:01Z");
  start();
  pusher_->Wake();  // a wake-up without a connection pushes nothing
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tunnel_.Count(), 0u);

  pusher_->OnConnect();
  for (auto [n, type, id] : {std::tuple{1, "TTNHISTORYF2REG", "c"}, {2, "WayBill_v4", "b"},
                             {3, "WayBill_v4", "a"}}) {
    ASSERT_EQ(tunnel_.WaitPush(n), id);
    // The next document waits for this one's acknowledgement.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tunnel_.Count(), static_cast<size_t>(n));
    ack(type, id);
  }
  ASSERT_TRUE(eventually([&] { return undelivered() == 0; }));
  EXPECT_TRUE(store_->IsDelivered("WayBill_v4", "a"));
  EXPECT_EQ(tunnel_.Count(), 3u);

  // The frame carries the entry unchanged.
  auto a = tunnel_.At(2);
  EXPECT_EQ(a.Type, "doc_push");
  EXPECT_EQ(a.DocType, "WayBill_v4");
  EXPECT_EQ(a.UTMStatus, 200);
  EXPECT_EQ(a.UTMHeaders, (protocol::HeaderMap{{"Content-Type", "application/xml"}}));
  EXPECT_EQ(a.BodyB64, "PGE+");
  EXPECT_EQ(a.FetchedAt, "2026-01-02T10:00:03Z");
  EXPECT_THAT(logs("ack received"),
              ::testing::ElementsAre("info  docqueue: ack received  doc_type=TTNHISTORYF2REG doc_id=c\n",
                                     "info  docqueue: ack received  doc_type=WayBill_v4 doc_id=b\n",
                                     "info  docqueue: ack received  doc_type=WayBill_v4 doc_id=a\n"));
}

TEST_F(PusherTest, UnacknowledgedDocumentIsParkedWithDoublingPauseWhileOthersGoOut) {
  opts_.ackWait = 20ms;
  add("T", "silent", "2026-01-02T10:00:01Z");
  add("T", "ok1", "2026-01-02T10:00:02Z");
  start();
  // The cloud acknowledges everything except "silent", as the tunnel's reader would.
  std::jthread cloud([&](std::stop_token stopAcks) {
    size_t seen = 0;
    while (!stopAcks.stop_requested()) {
      if (tunnel_.Count() > seen) {
        auto p = tunnel_.At(seen++);
        if (p.DocID != "silent") ack(p.DocType, p.DocID);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  pusher_->OnConnect();
  ASSERT_EQ(tunnel_.WaitPush(1), "silent");
  ASSERT_EQ(tunnel_.WaitPush(2), "ok1");  // not held up by the silent one

  // Parked: a new document goes out, the silent one is skipped until its pause has passed.
  ASSERT_TRUE(eventually([&] { return undelivered() == 1; }));
  add("T", "ok2", "2026-01-02T10:00:03Z");
  pusher_->Wake();
  ASSERT_EQ(tunnel_.WaitPush(3), "ok2");
  ASSERT_TRUE(eventually([&] { return undelivered() == 1; }));
  advance(4s);
  pusher_->Wake();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tunnel_.Count(), 3u);

  // Each further timeout doubles the pause, up to 5m0s.
  std::vector<std::string> pauses = {"5s", "10s", "20s", "40s", "1m20s", "2m40s", "5m0s", "5m0s"};
  std::chrono::seconds next = 1s;  // the rest of the first pause
  for (size_t i = 1; i < pauses.size(); ++i) {
    advance(next);
    size_t before = tunnel_.Count();
    pusher_->Wake();
    ASSERT_EQ(tunnel_.WaitPush(before + 1), "silent") << i;
    ASSERT_TRUE(eventually([&] { return logs("ack timeout").size() == i + 1; })) << i;
    next = std::chrono::seconds(5 << i);
    if (next > 300s) next = 300s;
  }
  std::vector<std::string> want;
  for (auto& p : pauses) want.push_back("warn  docqueue: ack timeout, backing off  doc_type=T doc_id=silent backoff=" + p + "\n");
  EXPECT_EQ(logs("ack timeout"), want);

  // An acknowledgement after the wait has run out still counts, and forgets the pause: the same
  // identifier cached again goes out at once.
  ack("T", "silent");
  EXPECT_TRUE(store_->IsDelivered("T", "silent"));
  EXPECT_EQ(undelivered(), 0u);
  store_->PruneDelivered({});
  add("T", "silent", "2026-01-02T10:00:09Z");
  size_t before = tunnel_.Count();
  pusher_->Wake();
  EXPECT_EQ(tunnel_.WaitPush(before + 1), "silent");
}

TEST_F(PusherTest, FailedSendEndsThePassUntilTheNextConnection) {
  add("T", "1", "2026-01-02T10:00:01Z");
  add("T", "2", "2026-01-02T10:00:02Z");
  add("T", "3", "2026-01-02T10:00:03Z");
  start();
  pusher_->OnConnect();
  ASSERT_EQ(tunnel_.WaitPush(1), "1");
  tunnel_.failSends = true;
  ack("T", "1");
  ASSERT_TRUE(eventually([&] { return !pusher_->Connected(); }));
  EXPECT_EQ(tunnel_.Count(), 1u);  // "3" was not tried after "2" failed

  // Wake-ups change nothing while disconnected; the next connection starts again at the oldest.
  tunnel_.failSends = false;
  pusher_->Wake();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tunnel_.Count(), 1u);
  pusher_->OnConnect();
  EXPECT_EQ(tunnel_.WaitPush(2), "2");
  ack("T", "2");
  EXPECT_EQ(tunnel_.WaitPush(3), "3");
  ack("T", "3");
  EXPECT_EQ(tunnel_.IDs(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(PusherTest, BodyLongerThanTheLimitStaysCachedAndUnsent) {
  const size_t limit = 4194304;
  add("T", "over", "2026-01-02T10:00:01Z", std::string(limit + 1, 'A'));
  add("T", "exact", "2026-01-02T10:00:02Z", std::string(limit, 'A'));
  start();
  pusher_->OnConnect();
  ASSERT_EQ(tunnel_.WaitPush(1), "exact");
  EXPECT_EQ(tunnel_.At(0).BodyB64.size(), limit);
  ack("T", "exact");
  ASSERT_TRUE(eventually([&] { return undelivered() == 1; }));

  pusher_->Wake();  // skipped again at every pass
  ASSERT_TRUE(eventually([&] { return logs("body too large").size() == 2; }));
  EXPECT_EQ(tunnel_.Count(), 1u);
  EXPECT_EQ(logs("body too large").front(),
            "warn  docqueue: body too large, skipping  doc_type=T doc_id=over b64_len=4194305\n");
  EXPECT_TRUE(store_->Get("T", "over")->has_value());
}

// A deleter whose answers the test scripts, recording every call.
class FakeDeleter {
 public:
  Pusher::DeleteFn Fn() {
    return [this](const std::string& type, const std::string& id) -> Result<void> {
      std::lock_guard lk(mu_);
      calls_.push_back(type + "/" + id);
      deliveredWhenCalled_ = deliveredWhenCalled_ && store_ && store_->IsDelivered(type, id);
      if (answers_.empty()) return {};
      auto r = answers_.front();
      answers_.pop_front();
      return r;
    };
  }
  void Answer(Result<void> r) {
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(r));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::shared_ptr<Store> store_;
  bool deliveredWhenCalled_ = true;

 private:
  std::mutex mu_;
  std::deque<Result<void>> answers_;
  std::vector<std::string> calls_;
};

TEST_F(PusherTest, AcknowledgementDeletesFromTheUTMOnlyWhenAsked) {
  FakeDeleter utm;
  utm.store_ = store_;
  utm.Answer({});
  utm.Answer(Error::Wrapped("utm opt/out delete T/gone: status 404", ErrNotInUTM));
  start();
  pusher_->SetOptOutDeleter(utm.Fn());
  for (const char* id : {"kept", "deleted", "gone"}) add("T", id, "2026-01-02T10:00:01Z");
  ack("T", "kept", false);
  ack("T", "deleted", true);
  ack("T", "gone", true);
  // Carried out by the delivery loop, not by the acknowledging task.
  ASSERT_TRUE(eventually([&] { return store_->PendingDeletes().empty() && utm.Calls().size() == 2; }));
  EXPECT_EQ(utm.Calls(), (std::vector<std::string>{"T/deleted", "T/gone"}));
  EXPECT_TRUE(utm.deliveredWhenCalled_) << "deleted from the UTM before the delivery was recorded";
  EXPECT_EQ(logs("opt/out"),
            (std::vector<std::string>{
                "info  docqueue: deleted from /opt/out (vorta-owned)  doc_type=T doc_id=deleted\n",
                "warn  docqueue: opt/out delete failed  doc_type=T doc_id=gone err=utm opt/out delete T/gone: status 404\n"}));
  for (const char* id : {"kept", "deleted", "gone"}) {
    EXPECT_TRUE(store_->IsDelivered("T", id));
    EXPECT_EQ(readRaw(std::string("T/") + id + ".done"), Sha256Hex("PGE+")) << id;
  }
}

TEST_F(PusherTest, FailedDeletionIsSaidOnceAndRetriedWithAGrowingPause) {
  FakeDeleter utm;
  for (int i = 0; i < 3; ++i) utm.Answer(Error::New("utm http: connection refused"));
  opts_.firstDeletePause = 5s;
  start();
  pusher_->SetOptOutDeleter(utm.Fn());
  add("T", "d", "2026-01-02T10:00:01Z");
  ack("T", "d", true);
  ASSERT_TRUE(eventually([&] { return utm.Calls().size() == 1; }));
  pusher_->Wake();  // before its pause: not tried
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(utm.Calls().size(), 1u);
  for (auto [wait, calls] : {std::pair{5s, 2u}, {9s, 2u}, {1s, 3u}, {20s, 4u}}) {
    advance(wait);
    pusher_->Wake();
    if (calls > utm.Calls().size()) {
      ASSERT_TRUE(eventually([&, calls = calls] { return utm.Calls().size() == calls; }));
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(utm.Calls().size(), calls);
  }
  EXPECT_EQ(logs("delete failed").size(), 1u);
  EXPECT_EQ(logs("deleted from").size(), 1u);
  EXPECT_TRUE(store_->PendingDeletes().empty());
  EXPECT_EQ(readRaw("T/d.done"), Sha256Hex("PGE+"));
}

// The deletion is recorded with the delivery: a stop before it is carried out leaves it to the
// next start.
TEST_F(PusherTest, DeletionCutShortByAStopIsDoneAtTheNextStart) {
  add("T", "d", "2026-01-02T10:00:01Z");
  start();
  pusher_->SetOptOutDeleter(nullptr);
  ack("T", "d", true);
  EXPECT_TRUE(store_->PendingDeletes().empty()) << "without a deleter nothing is asked";
  stop();

  store_.reset();
  store_ = open();
  add("T", "e", "2026-01-02T10:00:02Z");
  FakeDeleter utm;
  start();
  // A deleter that is not there yet when the acknowledgement comes: recorded, not done.
  ASSERT_FALSE(store_->MarkDelivered("T", "e", true).has_error());
  EXPECT_EQ(readRaw("T/e.done"), Sha256Hex("PGE+") + "\ndelete_from_utm\n");
  stop();

  store_.reset();
  store_ = open();
  EXPECT_EQ(store_->PendingDeletes().size(), 1u);
  start();
  pusher_->SetOptOutDeleter(utm.Fn());
  pusher_->Wake();
  ASSERT_TRUE(eventually([&] { return store_->PendingDeletes().empty(); }));
  EXPECT_EQ(utm.Calls(), (std::vector<std::string>{"T/e"}));
  EXPECT_EQ(readRaw("T/e.done"), Sha256Hex("PGE+"));
}

// An acknowledgement counts only for a document the cache holds undelivered: one for a document
// never pushed (or already delivered) leaves no file and deletes nothing.
TEST_F(PusherTest, AcknowledgementOfADocumentNotAwaitingDeliveryIsIgnored) {
  FakeDeleter utm;
  start();
  pusher_->SetOptOutDeleter(utm.Fn());
  add("T", "once", "2026-01-02T10:00:01Z");
  ack("T", "once", false);
  for (int i = 0; i < 100; ++i) ack("Invented" + std::to_string(i), "x", true);
  ack("T", "once", true);  // delivered already
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(utm.Calls().empty());
  EXPECT_FALSE(fs::exists(path("Invented0")));
  EXPECT_EQ(readRaw("T/once.done"), Sha256Hex("PGE+"));
  EXPECT_EQ(logs("ack received").size(), 1u);
  auto ignored = logs("not awaiting delivery");
  ASSERT_EQ(ignored.size(), 101u);
  EXPECT_EQ(ignored.back(),
            "warn  docqueue: ack for a document that is not awaiting delivery, ignored  doc_type=T doc_id=once\n");
}

// A delivery that cannot be recorded is not followed by the deletion from the UTM: the
// document would be lost to a later pass otherwise.
TEST_F(PusherTest, NoDeletionWhenTheDeliveryIsNotRecorded) {
  FakeDeleter utm;
  start();
  pusher_->SetOptOutDeleter(utm.Fn());
  add("T", "d", "2026-01-02T10:00:01Z");
  fs::create_directories(path("T/d.done/blocked"));  // the entry cannot become its tombstone
  ack("T", "d", true);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(utm.Calls().empty());
  EXPECT_EQ(logs("mark-delivered failed").size(), 1u);
  EXPECT_TRUE(store_->IsUndelivered("T", "d"));
}

// The connection that carried a push is gone: no acknowledgement can come on it, so the push
// stops waiting and goes out again, without a pause, once a connection is back.
TEST_F(PusherTest, PushIsOfferedAgainOnTheNextConnectionWhenItsConnectionEnds) {
  opts_.ackWait = 1h;
  add("T", "1", "2026-01-02T10:00:01Z");
  start();
  pusher_->OnConnect();
  ASSERT_EQ(tunnel_.WaitPush(1), "1");
  pusher_->OnDisconnect();
  EXPECT_TRUE(eventually([&] { return !pusher_->Connected(); }));
  pusher_->OnConnect();
  ASSERT_EQ(tunnel_.WaitPush(2), "1");
  ack("T", "1");
  ASSERT_TRUE(eventually([&] { return undelivered() == 0; }));
  EXPECT_TRUE(logs("ack timeout").empty());
}

TEST_F(PusherTest, StopEndsAPassThatWaitsForAnAcknowledgement) {
  opts_.ackWait = 1h;
  add("T", "1", "2026-01-02T10:00:01Z");
  start();
  pusher_->OnConnect();
  ASSERT_EQ(tunnel_.WaitPush(1), "1");
  auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(logs("ack timeout").empty());
}

}  // namespace
}  // namespace vorta::docqueue
