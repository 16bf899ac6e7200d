#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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

TEST_F(PusherTest, AcknowledgementDeletesFromTheUTMOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool deleteFromUTM;
    bool deleterFails;
    std::vector<std::string> wantLogs;  // after "ack received" is filtered out
    int wantCalls;
  } cases[] = {
      {"kept", false, false, {}, 0},
      {"deleted", true, false, {"info  docqueue: deleted from /opt/out (vorta-owned)  doc_type=T doc_id=deleted\n"}, 1},
      {"refused", true, true,
       {"warn  docqueue: opt/out delete failed  doc_type=T doc_id=refused err=utm opt/out delete T/refused: status 404\n"},
       1},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add("T", c.name, "2026-01-02T10:00:01Z");
    int calls = 0;
    pusher_->SetOptOutDeleter([&](const std::string& type, const std::string& id) -> Result<void> {
      ++calls;
      // The document is delivered by the time it is deleted from the UTM.
      EXPECT_TRUE(store_->IsDelivered(type, id));
      if (c.deleterFails) return Error::New("utm opt/out delete " + type + "/" + id + ": status 404");
      return {};
    });
    ack("T", c.name, c.deleteFromUTM);
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_TRUE(store_->IsDelivered("T", c.name));
    auto got = logs(std::string("doc_id=") + c.name);
    std::erase_if(got, [](const std::string& l) { return l.find("ack received") != std::string::npos; });
    EXPECT_EQ(got, c.wantLogs);
  }
}

TEST_F(PusherTest, AcknowledgementOfAnUnknownDocumentLeavesATombstone) {
  start();
  pusher_->SetOptOutDeleter(nullptr);
  ack("T", "never-cached", true);  // no deleter: nothing to call
  EXPECT_TRUE(store_->IsDelivered("T", "never-cached"));
  EXPECT_EQ(readRaw("T/never-cached.done"), "delivered");
  EXPECT_EQ(logs("ack received").size(), 1u);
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
