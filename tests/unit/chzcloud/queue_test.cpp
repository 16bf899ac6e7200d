/*
 * Plays the cloud's side of the push queue with a local test server. Enqueue puts wrapped records
 * into a file store, flush posts them, and the answer decides whether an item is deleted, kept for
 * the next flush, paused, or moved to a second store of dead letters. The tests judge the outcome
 * from both stores, the posts the server recorded and the log text. Pauses are tested by moving
 * steady_ by hand, so half an hour costs no waiting; the last test instead runs the background
 * loop on its own thread. The answer has to be set before the flush that should meet it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/atomic_file.h"
#include "chzcloud/segment.h"
#include "fixture.h"
#include "common/another_computer.h"
#include "platform/machine_identity.h"

namespace vorta::chzcloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ClientTest;
using testing::cutAnswer;
using testing::opening;
using testing::Script;
using testing::TestRequest;

// Reads items back from either store and counts posts as a signed number, so that counts can be
// subtracted and compared with plain ints.
class QueueTest : public ClientTest {
 protected:
  // The queued item of an opening, read back from the store.
  docqueue::CacheEntry item(const std::string& id, docqueue::Store* store = nullptr) {
    // The result is two layers deep and both must hold a value before the double dereference.
    // ASSERT_ cannot be used in a function that returns a value, so a miss is recorded here and an
    // empty entry returned, which lets the caller's comparisons fail instead of crashing.
    auto e = (store ? store : queue_.get())->Get(std::string(kPushType), id);
    EXPECT_TRUE(e.has_value() && e->has_value()) << id;
    return e.has_value() && e->has_value() ? **e : docqueue::CacheEntry{};
  }
  int postsTo(std::string_view path) { return static_cast<int>(posts(path).size()); }
};

// Keys are judged by the name they turn into, not as typed. " abc" becomes "-abc" and is refused
// for its leading dash, while "k/1 2\3" becomes "k-1-2-3" and is queued. The other refusals are an
// empty key, one containing ".." and one that is too long; kMaxSegmentLen itself is still
// accepted.
TEST_F(QueueTest, KeysThatCannotNameAnItemAreRefused) {
  auto c = client();
  struct Case {
    std::string key;
    std::string err;  // empty: queued
  } cases[] = {
      {"", "chzcloud: empty idempotency key"},
      {"-abc", R"(chzcloud: invalid idempotency key "-abc")"},
      {" abc", R"(chzcloud: invalid idempotency key " abc")"},
      {"a..b", R"(chzcloud: invalid idempotency key "a..b")"},
      {"../../etc/passwd", R"(chzcloud: invalid idempotency key "../../etc/passwd")"},
      {std::string(10240, 'k'), "chzcloud: invalid idempotency key \"" + std::string(128, 'k') + "\"... (10240 bytes)"},
      {"ключ/1", R"(chzcloud: invalid idempotency key "ключ/1")"},  // "-----1" starts with a dash
      {"k/1 2\\3", ""},
      {std::string(kMaxSegmentLen, 'x'), ""},
  };
  for (const auto& tc : cases) {
    auto r = c->Enqueue(opening(tc.key));
    // The error quotes the caller's original key. A long one is cut to its first 128 characters
    // with the full size added, so 10240 bytes do not end up in a message. The failure text here
    // is cut to 20 bytes for the same reason.
    EXPECT_EQ(r.has_error() ? r.error().Message() : "", tc.err) << tc.key.substr(0, 20);
  }
  // A keg tap is keyed by its cis, so an empty or unusable cis is refused under the same rule but
  // with its own wording.
  EXPECT_EQ(c->EnqueueKegTap(KegTap{}).error().Message(), "chzcloud: empty keg cis");
  // The control character turns into a leading dash, hence the refusal, and the message shows it
  // escaped. The literal is split because a hex escape swallows every hex digit that follows:
  // "\x1d01" would be one oversized character.
  EXPECT_EQ(c->EnqueueKegTap(KegTap{.cis = "\x1d" "01"}).error().Message(), R"(chzcloud: invalid keg cis "\x1d01")");
  // Only the two accepted keys of the loop left an item; neither keg tap did.
  EXPECT_EQ(ids(*queue_), (std::vector<std::string>{"chz_push/k-1-2-3", "chz_push/" + std::string(kMaxSegmentLen, 'x')}));
  // Nothing was written anywhere but inside the two store directories.
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_TRUE(e.path() == queueDir() || e.path() == deadDir()) << e.path();
  }
}

// Both keys sanitize to "a-b", so the second Enqueue overwrites the first and a single item, the
// later record, is left to send.
TEST_F(QueueTest, AnItemIsStoredWrappedAndTheSameKeyReplacesIt) {
  auto c = client();
  Vskrytie first = opening("a b");
  Vskrytie second = opening("a/b");
  second.user = "Борис";
  ASSERT_FALSE(c->Enqueue(first).has_error());
  ASSERT_FALSE(c->Enqueue(second).has_error());

  EXPECT_EQ(ids(*queue_), (std::vector<std::string>{"chz_push/a-b"}));
  docqueue::CacheEntry e = item("a-b");
  // These entry fields have no use for a push item and stay at their zero values.
  EXPECT_EQ(e.utmStatus, 0);
  EXPECT_TRUE(e.utmHeaders.empty());
  EXPECT_EQ(e.fetchedAt, "2026-01-02T10:00:00Z");
  // queuedJSON undoes the wrapping, so comparing with second shows which of the two records
  // survived.
  EXPECT_EQ(queuedJSON(e), EncodeVskrytie(second));
  auto file = ReadFile(queueDir() + "/chz_push/a-b.json");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->find("idempotencyKey"), std::string::npos) << "the record is on disk in the clear";
  // The body sits in the file as base64, which would hide the key name even without wrapping.
  // Decoding it first and looking for the user's name shows that the bytes underneath are not
  // plain JSON either.
  EXPECT_EQ(Base64Decode(e.bodyB64)->find("Борис"), std::string::npos);
}

TEST_F(QueueTest, AFlushDeliversOpeningsAndKegTapsAndForgetsThem) {
  auto c = client();
  ASSERT_FALSE(c->Enqueue(opening("k-1")).has_error());
  // The separator inside the cis becomes a dash in the item's id, which is why the log below names
  // doc_id=0104600-93ab. The posted body still carries the cis unchanged.
  KegTap tap{.inn = "77", .cis = "0104600\x1d" "93ab", .ki = "0104600", .tapId = "t1"};
  ASSERT_FALSE(c->EnqueueKegTap(tap).has_error());

  c->flush(Context::Background());

  EXPECT_TRUE(ids(*queue_).empty());
  ASSERT_EQ(postsTo("/api/agent/chz/vskrytie"), 1);
  EXPECT_EQ(posts("/api/agent/chz/vskrytie")[0].body, EncodeVskrytie(opening("k-1")));
  EXPECT_EQ(posts("/api/agent/chz/vskrytie")[0].Header("X-Agent-Secret"), "s3cret");
  ASSERT_EQ(postsTo("/api/agent/chz/keg-tap"), 1);
  EXPECT_EQ(posts("/api/agent/chz/keg-tap")[0].body, EncodeKegTap(tap));
  EXPECT_NE(logText().find("chzcloud: вскрытие доставлено  doc_id=k-1"), std::string::npos);
  EXPECT_NE(logText().find("chzcloud: вскрытие доставлено  doc_id=0104600-93ab"), std::string::npos);
  // A second flush with the server still answering would post again if the first had left the item
  // behind.
  c->flush(Context::Background());
  EXPECT_EQ(postsTo("/api/agent/chz/vskrytie"), 1) << "a delivered item is not offered again";
}

// Temporary failures carry no pause and no count towards the dead letters. A 200 is not enough for
// delivery: its body must also decode, so a login page or a cut-off answer leaves the item queued
// just as a 503 does.
TEST_F(QueueTest, TemporaryFailuresKeepTheItemAndRetryAtEveryFlush) {
  struct Case {
    const char* name;
    Script script;
  } cases[] = {
      {"503", Script::Reply(503, "")},
      {"429", Script::Reply(429, "")},
      {"no answer at all", Script::ResetNow()},
      {"200 with a portal page", Script::Reply(200, "<html>please log in</html>")},
      {"200 cut mid-answer", cutAnswer()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    answer([&](const TestRequest&) { return tc.script; });
    auto c = client();
    ASSERT_FALSE(c->Enqueue(opening("k")).has_error());
    // The server's record of posts runs on across the cases, so each case counts from where it
    // began.
    const int before = postsTo("/api/agent/chz/vskrytie");
    // steady_ is not moved between the two flushes. A paused item would be posted once, an
    // unpaused one twice.
    c->flush(Context::Background());
    c->flush(Context::Background());
    EXPECT_EQ(postsTo("/api/agent/chz/vskrytie") - before, 2) << "not parked";
    EXPECT_EQ(ids(*queue_), (std::vector<std::string>{"chz_push/k"}));
    EXPECT_TRUE(ids(*dead_).empty());
    // The cases share one store and one key, so the item has to go before the next case queues its
    // own.
    ASSERT_FALSE(queue_->Delete(std::string(kPushType), "k").has_error());
  }
  // Five cases with two flushes each give the ten lines.
  EXPECT_GE(logCount("chzcloud: отправка вскрытия не удалась — оставлено в очереди  doc_id=k err="), 10);
}

// A refusal pauses the item for 60 s, and each further one doubles that up to a ceiling of 1800 s:
// 960 is followed by 1800, not 1920. The list has 19 pauses because the twentieth refusal moves
// the item instead of pausing it.
TEST_F(QueueTest, RefusalsPauseTheItemDoublingToHalfAnHourAndTheTwentiethMovesIt) {
  answerAlways(403, R"({"error":"forbidden"})");
  auto c = client();
  ASSERT_FALSE(c->Enqueue(opening("k")).has_error());
  const std::vector<int> pauses = {60, 120, 240, 480, 960, 1800, 1800, 1800, 1800, 1800,
                                   1800, 1800, 1800, 1800, 1800, 1800, 1800, 1800, 1800};
  for (size_t i = 0; i < pauses.size(); ++i) {
    c->flush(Context::Background());
    ASSERT_EQ(postsTo("/api/agent/chz/vskrytie"), static_cast<int>(i + 1));
    // Checked inside the loop because the search text is a prefix: "attempts=1" would also match
    // "attempts=10" once the tenth refusal is logged.
    EXPECT_EQ(logCount("повтор с задержкой  doc_id=k status=403 attempts=" + std::to_string(i + 1)), 1);
    // Stops one millisecond short of the pause to show that nothing is sent early. The last
    // millisecond, added after the check, makes the item due for the flush that opens the next
    // round.
    steady_ += std::chrono::seconds(pauses[i]) - 1ms;
    c->flush(Context::Background());
    ASSERT_EQ(postsTo("/api/agent/chz/vskrytie"), static_cast<int>(i + 1)) << "sent before its pause ended, refusal " << i + 1;
    steady_ += 1ms;
  }
  c->flush(Context::Background());  // the 20th refusal
  EXPECT_EQ(postsTo("/api/agent/chz/vskrytie"), 20);
  EXPECT_TRUE(ids(*queue_).empty());
  // The id prefix records why the item was moved, and requeueDeadLetters goes by it: "rejected--"
  // items may return, "malformed--" ones stay.
  EXPECT_EQ(ids(*dead_), (std::vector<std::string>{"chz_push/rejected--k"}));
  EXPECT_EQ(logCount("error chzcloud: вскрытие отклоняется облаком — перемещено в dead-letter после исчерпания попыток "
                     "(вернётся в очередь при перезапуске агента)  doc_id=k attempts=20 last_status=403"),
            1);

  // The next start puts it back, with a fresh count.
  auto again = client();
  again->requeueDeadLetters();
  EXPECT_EQ(ids(*queue_), (std::vector<std::string>{"chz_push/k"}));
  EXPECT_TRUE(ids(*dead_).empty());
  // The record came through the move out and the move back unchanged, and under its old id without
  // the prefix.
  EXPECT_EQ(queuedJSON(item("k")), EncodeVskrytie(opening("k")));
  EXPECT_EQ(logCount("chzcloud: dead-letter обработан при старте  requeued=1 malformed_retained=0 unreadable=0"), 1);
}

TEST_F(QueueTest, ATemporaryFailureEndsTheRefusalStreak) {
  // Atomic because the server's handler reads it on another thread while the test changes it.
  std::atomic<int> status{403};
  answer([&](const TestRequest&) { return Script::Reply(status.load(), ""); });
  auto c = client();
  ASSERT_FALSE(c->Enqueue(opening("k")).has_error());
  c->flush(Context::Background());
  // Lets the first refusal's pause run out, so that the 503 is met at all.
  steady_ += 60s;
  status = 503;
  c->flush(Context::Background());
  status = 403;
  c->flush(Context::Background());  // not parked after the 503
  EXPECT_EQ(postsTo("/api/agent/chz/vskrytie"), 3);
  // Had the 503 not cleared the count, the second refusal would be logged as attempts=2.
  EXPECT_EQ(logCount("status=403 attempts=1"), 2) << "the streak starts again at one";
}

// A malformed record would be refused again however often it is sent, so the first answer of 400
// or 422 moves it, with no pause and no count of attempts.
TEST_F(QueueTest, MalformedItemsGoToTheDeadLettersAtOnceAndStayThere) {
  answer([](const TestRequest& r) {
    // The opening's key puts "bad-1 into its body and draws 422; the keg tap has no such text and
    // draws 400. One flush thus covers both statuses and both record types.
    return r.body.find("\"bad-") != std::string::npos ? Script::Reply(422, "") : Script::Reply(400, "");
  });
  auto c = client();
  ASSERT_FALSE(c->Enqueue(opening("bad-1")).has_error());
  ASSERT_FALSE(c->EnqueueKegTap(KegTap{.cis = "keg-1"}).has_error());
  c->flush(Context::Background());

  EXPECT_TRUE(ids(*queue_).empty());
  EXPECT_EQ(ids(*dead_), (std::vector<std::string>{"chz_keg_tap/malformed--keg-1", "chz_push/malformed--bad-1"}));
  EXPECT_EQ(logCount("warn  chzcloud: вскрытие отклонено облаком (некорректный запрос) — перемещено в dead-letter  "
                     "doc_id=bad-1 status=422"),
            1);
  docqueue::CacheEntry moved = item("malformed--bad-1", dead_.get());
  EXPECT_EQ(queuedJSON(moved), EncodeVskrytie(opening("bad-1")));

  // A new client stands for the agent's restart. Items with the "malformed--" prefix are counted
  // as retained and not offered to the cloud again.
  auto again = client();
  again->requeueDeadLetters();
  EXPECT_TRUE(ids(*queue_).empty());
  EXPECT_EQ(ids(*dead_).size(), 2u);
  EXPECT_EQ(logCount("requeued=0 malformed_retained=2 unreadable=0"), 1);
}

// An item returns only if it has a known type, the "rejected--" prefix, some id after that prefix
// and a body that can be read. Each entry below breaks at most one of these conditions.
TEST_F(QueueTest, RequeueReturnsOnlyReadableRejectedItems) {
  {
    // This handle is released at the end of the block, before the client under test is made.
    auto dead = openStore(deadDir());
    auto put = [&](std::string type, std::string id, std::string body) {
      ASSERT_FALSE(dead->Put(type, id, 0, {}, body, "", "2026-01-02T10:00:00Z").has_error());
    };
    put("chz_push", "rejected--a", Base64Encode("{}"));
    put("chz_keg_tap", "rejected--keg", Base64Encode("{}"));
    put("chz_push", "malformed--b", Base64Encode("{}"));
    put("chz_push", "c", Base64Encode("{}"));  // no prefix: left for a person
    put("chz_push", "rejected--bad", "not base64!");  // the store sets it aside as ".bad" when listing
    put("chz_push", "rejected--", Base64Encode("{}"));  // nothing left after the prefix
    put("other", "rejected--x", Base64Encode("{}"));
  }
  auto c = client();
  c->requeueDeadLetters();

  // The prefix is stripped on the way back, so "rejected--a" is queued as "a" under the type it
  // had.
  EXPECT_EQ(ids(*queue_), (std::vector<std::string>{"chz_keg_tap/keg", "chz_push/a"}));
  // "other/rejected--x" stays although its prefix fits: the type has to be one that the client
  // sends.
  EXPECT_EQ(ids(*dead_), (std::vector<std::string>{"chz_push/c", "chz_push/malformed--b", "chz_push/rejected--",
                                                   "other/rejected--x"}));
  // Renaming keeps the bytes on disk while taking the item out of the store's listing.
  EXPECT_TRUE(fs::exists(fs::path(deadDir()) / "chz_push" / "rejected--bad.json.bad"));
  EXPECT_EQ(logCount("chzcloud: нечитаемый dead-letter элемент — оставлен на месте"), 1);
  EXPECT_EQ(logCount("requeued=2 malformed_retained=2 unreadable=1"), 1);
}

// With nowhere to move a malformed item, keeping it would mean sending it in vain at every flush.
// It is deleted, and the error line is what remains of it.
TEST_F(QueueTest, WithoutDeadLettersARefusedItemIsDeletedLoudly) {
  answerAlways(400, "");
  auto c = client(/*withDeadLetters=*/false);
  ASSERT_FALSE(c->Enqueue(opening("k")).has_error());
  c->flush(Context::Background());
  EXPECT_TRUE(ids(*queue_).empty());
  EXPECT_EQ(logCount("error chzcloud: dead-letter хранилище недоступно — вскрытие УДАЛЕНО (legacy-поведение)  doc_id=k"),
            1);
  c->requeueDeadLetters();  // nothing to do, no failure
}

// Three bodies fail or pass at different layers: "corrupt" is not base64, "foreign" is base64
// around a blob wrapped for another machine, and "plain" is base64 around bare JSON. In that order
// they are deleted, moved to the dead letters and sent.
TEST_F(QueueTest, ACorruptBodyIsDroppedAndAForeignOneSetAsideUnsent) {
  if (!testutil::kCanPlayAnotherComputer) GTEST_SKIP() << testutil::kNoAnotherComputerHere;
  auto c = client();
  ASSERT_FALSE(queue_->Put("chz_push", "corrupt", 0, {}, "%%%", "", "2026-01-02T10:00:00Z").has_error());
  {
    // The borrowed identity lasts until the end of the block. The blob is wrapped under it, while
    // the flush below runs under the real one and cannot open it.
    platform::ScopedMachineIdentityForTesting elsewhere("another-computer");
    auto blob = secrets::Wrap(EncodeVskrytie(opening("foreign")));
    ASSERT_TRUE(blob.has_value());
    ASSERT_FALSE(queue_->Put("chz_push", "foreign", 0, {}, Base64Encode(*blob), "", "2026-01-02T10:00:01Z").has_error());
  }
  // A body written before bodies were wrapped is still plain JSON and is sent as it is.
  ASSERT_FALSE(queue_->Put("chz_push", "plain", 0, {}, Base64Encode(EncodeVskrytie(opening("plain"))), "",
                           "2026-01-02T10:00:02Z")
                   .has_error());

  c->flush(Context::Background());

  EXPECT_TRUE(ids(*queue_).empty());
  // The "malformed--" prefix keeps a restart from returning an item that this machine still could
  // not read. The corrupt one is not here because it was dropped outright.
  EXPECT_EQ(ids(*dead_), (std::vector<std::string>{"chz_push/malformed--foreign"}));
  ASSERT_EQ(postsTo("/api/agent/chz/vskrytie"), 1);
  EXPECT_EQ(posts("/api/agent/chz/vskrytie")[0].body, EncodeVskrytie(opening("plain")));
  EXPECT_EQ(logCount("doc_id=corrupt err=chzcloud: corrupt queued body (dropped): illegal base64 data"), 1);
  EXPECT_EQ(logCount("error chzcloud: элемент очереди нечитаем на этом компьютере — перемещён в dead-letter  "
                     "doc_id=foreign"),
            1);
}

// After the 200 the client must not delete by key alone: the stored item may no longer be the one
// that was sent. Here the newer record arrives under the same key before the first answer does,
// and it has to stay queued for the next flush.
TEST_F(QueueTest, AnItemQueuedAgainWhileItIsSentIsNotLost) {
  // Declared before the handler, which captures it by reference, and filled in before the first
  // flush can trigger that handler.
  std::shared_ptr<Client> c;
  Vskrytie newer = opening("k");
  newer.user = "second";
  std::atomic<int> calls{0};
  answer([&](const TestRequest&) {
    // Only the first request queues the newer record. Doing so at every request would refill the
    // queue after each delivery, and the final check for an empty queue could not hold.
    if (calls.fetch_add(1) == 0) {
      // Runs on a server thread while flush waits for the answer, so Enqueue would hang here if
      // flush held a lock it needs during the request.
      EXPECT_FALSE(c->Enqueue(newer).has_error());
    }
    return Script::Reply(200, R"({"ingested":true})");
  });
  c = client();
  ASSERT_FALSE(c->Enqueue(opening("k")).has_error());

  c->flush(Context::Background());
  ASSERT_EQ(ids(*queue_), (std::vector<std::string>{"chz_push/k"}));
  EXPECT_EQ(queuedJSON(item("k")), EncodeVskrytie(newer));

  c->flush(Context::Background());
  EXPECT_TRUE(ids(*queue_).empty());
  auto sent = posts("/api/agent/chz/vskrytie");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, EncodeVskrytie(newer));
}

TEST_F(QueueTest, OnAFullDiskTheCallerIsToldAndTheItemIsStillDelivered) {
  auto c = client();
  // A plain file where the type's directory belongs makes mkdir fail, which gives a write error
  // without filling a disk. It is written after client() so that the store's own directory is
  // already there.
  ASSERT_TRUE(WriteFileAtomic(queueDir() + "/chz_push", "not a directory").has_value());
  answerAlways(503, "");

  auto r = c->Enqueue(opening("k"));
  // The error tells the caller that the item is not on disk; it does not mean the item was given
  // up.
  ASSERT_TRUE(r.has_error());
  EXPECT_TRUE(r.error().Message().starts_with("chzcloud: enqueue: docqueue: mkdir ")) << r.error().Message();
  c->flush(Context::Background());
  EXPECT_EQ(postsTo("/api/agent/chz/vskrytie"), 1) << "sent from memory";
  // The listing includes the item held in memory, and the 503 keeps it there as it would one on
  // disk.
  EXPECT_EQ(ids(*queue_), (std::vector<std::string>{"chz_push/k"}));

  answerAlways(200, R"({"ingested":true})");
  c->flush(Context::Background());
  // The second flush finds nothing. The two posts in total are the 503 and the one delivery.
  c->flush(Context::Background());
  EXPECT_EQ(postsTo("/api/agent/chz/vskrytie"), 2);
  EXPECT_TRUE(ids(*queue_).empty());
}

// Each flush asks the source for the pending rows and passes those same rows to the
// acknowledgement once the cloud has accepted them. After a 503 the acknowledgement is not called,
// so the source offers the rows again.
TEST_F(QueueTest, PoursAreAcknowledgedOnlyAfterTheCloudTookThem) {
  auto c = client();
  std::vector<std::vector<PourRow>> acked;
  c->SetKegPourSource([] { return std::vector<PourRow>{{"keg-a", 1.5}, {"keg-b", 30}}; },
                      [&](const std::vector<PourRow>& rows) { acked.push_back(rows); });
  answerAlways(503, "");
  c->flush(Context::Background());
  EXPECT_TRUE(acked.empty());
  EXPECT_EQ(logCount("warn  chzcloud: облако отклонило наливы — повтор в следующем цикле  status=503"), 1);

  answerAlways(200, R"({"ok":true})");
  c->flush(Context::Background());
  ASSERT_EQ(acked.size(), 1u);
  EXPECT_EQ(acked[0], (std::vector<PourRow>{{"keg-a", 1.5}, {"keg-b", 30}}));
  EXPECT_EQ(logCount("info  chzcloud: наливы доставлены  rows=2"), 1);
  auto sent = posts("/api/agent/chz/keg-pours");
  // One request was refused and one accepted; both flushes asked the source anew.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, R"({"rows":[{"cis":"keg-a","pouredL":1.5},{"cis":"keg-b","pouredL":30.0}]})");

  // An empty list ends before any request, so the missing acknowledgement is not needed. The null
  // source that follows is skipped in the same way.
  c->SetKegPourSource([] { return std::vector<PourRow>{}; }, nullptr);
  c->flush(Context::Background());
  c->SetKegPourSource(nullptr, nullptr);
  c->flush(Context::Background());
  EXPECT_EQ(posts("/api/agent/chz/keg-pours").size(), 2u) << "nothing pending, nothing sent";
}

TEST_F(QueueTest, RunReturnsRejectedItemsAtStartAndDeliversOnWakeUp) {
  {
    auto dead = openStore(deadDir());
    auto blob = secrets::Wrap(EncodeVskrytie(opening("old")));
    ASSERT_FALSE(dead->Put("chz_push", "rejected--old", 0, {}, Base64Encode(*blob), "", "2026-01-01T00:00:00Z")
                     .has_error());
  }
  auto o = options();
  o.queueTick = 1h;  // only wake-ups start a flush after the first
  // Without the hand-moved clock, since nothing in this test advances it while the loop runs.
  o.steadyNow = nullptr;
  queue_ = openStore(queueDir());
  dead_ = openStore(deadDir());
  auto logger = std::make_shared<transport::Logger>("debug", [this](std::string_view l) { log(l); });
  // Built by hand instead of through client(), because the options differ from the fixture's.
  auto c = New(server_->URL(), "s3cret", queue_, dead_, nullptr, logger, o);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread loop([&, ctx = ctx] { c->Run(ctx); });

  // Polls until the server has n posts or five seconds pass, and returns the count so that a
  // failed check shows how far it got.
  auto waitFor = [&](int n) {
    for (auto until = Clock::now() + 5s; Clock::now() < until && postsTo("/api/agent/chz/vskrytie") < n;) {
      std::this_thread::sleep_for(5ms);
    }
    return postsTo("/api/agent/chz/vskrytie");
  };
  // The old dead letter arrives long before the one-hour tick, so Run returned it to the queue and
  // sent it as part of starting up.
  EXPECT_EQ(waitFor(1), 1);
  ASSERT_FALSE(c->Enqueue(opening("new")).has_error());
  // The tick is still an hour off, so only the wake-up from Enqueue can bring the second post.
  // Were it lost, this would give up with a count of 1.
  EXPECT_EQ(waitFor(2), 2);
  EXPECT_EQ(posts("/api/agent/chz/vskrytie")[1].body, EncodeVskrytie(opening("new")));
  // The cloud has the request before the agent has its answer; the item leaves the queue only then.
  for (auto until = Clock::now() + 5s; Clock::now() < until && !ids(*queue_).empty();) {
    std::this_thread::sleep_for(5ms);
  }
  cancel();
  // Run has to return on cancellation for the join to end. After it, the loop no longer touches
  // the stores, and the final checks see a settled state.
  loop.join();
  EXPECT_TRUE(ids(*queue_).empty());
  EXPECT_TRUE(ids(*dead_).empty());
}

}  // namespace
}  // namespace vorta::chzcloud
