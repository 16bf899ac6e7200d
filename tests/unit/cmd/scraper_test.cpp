/*
 * Follows documents from the UTM's outgoing folder into the local cache, on to the cloud, and back
 * to the UTM as deletions. FakeUTM serves the listing and the documents over HTTP and can be told
 * to fail. ScraperTest runs single scrape passes against it, then compares the requests made, the
 * cached entries, the published listing and the log lines. Run state and disk cache are separate,
 * so a test can drop the first and keep the second to act out a restart. The last tests call the
 * deleter directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "cmd/optout_deleter.h"
#include "cmd/scraper.h"
#include "common/test_http_server.h"
#include "docqueue/entry.h"
#include "docqueue/pusher.h"
#include "docqueue/store.h"

namespace vorta::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testhttp::Script;
using testhttp::TestHttpServer;
using testhttp::TestRequest;

const SysTime kT0 = SysTime(std::chrono::seconds(1797214800));  // 2026-12-14T02:20:00Z

// The UTM's outgoing folder: documents by path, the listing built from them (full URLs with a
// query, as a UTM writes them) or a scripted listing answer, and DELETE with a settable status.
class FakeUTM {
 public:
  // Members are built in declaration order, so the mutex and the maps exist before the server can
  // call handle.
  FakeUTM() : server_([this](const TestRequest& r) { return handle(r); }) {}

  // Putting an existing path again replaces its body, which is how the tests change a document
  // under the same identifier.
  void Put(const std::string& type, const std::string& id, std::string body) {
    std::lock_guard lk(mu_);
    docs_["/opt/out/" + type + "/" + id] = std::move(body);
  }
  // Listed but served by nobody (a type that fails the segment rule, say).
  void ListExtra(std::string url) {
    std::lock_guard lk(mu_);
    extra_.push_back(std::move(url));
  }
  // A scripted answer replaces the built listing until std::nullopt brings it back; the documents
  // themselves stay available meanwhile.
  void SetListing(std::optional<Script> s) {
    std::lock_guard lk(mu_);
    listing_ = std::move(s);
  }
  void SetDeleteStatus(int status) {
    std::lock_guard lk(mu_);
    deleteStatus_ = status;
  }
  bool Has(const std::string& path) {
    std::lock_guard lk(mu_);
    return docs_.contains(path);
  }
  // Targets of the requests other than the listing, as "METHOD /path".
  std::vector<std::string> DocRequests() {
    // Filtering by target drops the listing requests, so the number of passes does not affect what
    // the tests compare.
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (r.target != "/opt/out") out.push_back(r.method + " " + r.target);
    }
    return out;
  }
  size_t Requests() { return server_.Requests().size(); }
  std::string URL() const { return server_.URL(); }

 private:
  // Holds mu_ throughout, and the mutex is not recursive: URL() may be called from here because it
  // takes no lock, the methods that lock may not.
  Script handle(const TestRequest& r) {
    std::lock_guard lk(mu_);
    if (r.target == "/opt/out" && r.method == "GET") {
      if (listing_) return *listing_;
      std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ns:A xmlns:ns=\"urn:utm\">\n";
      int n = 0;
      // A std::map iterates in path order, so entries and their replyId numbers follow the sorted
      // paths, not the order of the Put calls.
      for (const auto& [path, _] : docs_) {
        const std::string num = std::to_string(++n);
        body += "<ns:url replyId=\"" + num + "\">" + URL() + path + "?replyId=" + num + "</ns:url>\n";
      }
      for (const auto& u : extra_) body += "<ns:url>" + u + "</ns:url>\n";
      body += "<ns:ver>2</ns:ver>\n</ns:A>\n";
      return Script::Reply(200, body, {{"Content-Type", "application/xml;charset=UTF-8"}});
    }
    // The whole target has to match a stored path. The listed URL ends in "?replyId=1", so a
    // request that kept this query would get 404.
    auto it = docs_.find(r.target);
    if (it == docs_.end()) return Script::Reply(404, "document not found");
    if (r.method == "DELETE") {
      // With another status, such as 404, the document stays, which lets a test tell a refused
      // deletion from a successful one.
      if (deleteStatus_ == 200 || deleteStatus_ == 204) docs_.erase(it);
      return Script::Reply(deleteStatus_, "");
    }
    return Script::Reply(200, it->second, {{"Content-Type", "application/xml;charset=UTF-8"}, {"x-doc-id", "d"}});
  }

  std::mutex mu_;
  std::map<std::string, std::string> docs_;
  std::vector<std::string> extra_;
  std::optional<Script> listing_;
  int deleteStatus_ = 200;
  TestHttpServer server_;  // last: stops before the state its handler uses goes away
};

class ScraperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorta-scraper-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    utm_ = utm::NewClient(fake_.URL(), 5s);
    // Reads now_ at each call, so a test moves the wall clock by assigning to it.
    opts_.now = [this] { return now_; };
    restart();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fresh run state over the same cache directory, as after a restart of the agent.
  void restart() {
    // Assigning the new state destroys the old one before the store is opened again. The keys of
    // the previous listing are lost with it; the cached files remain.
    st_ = std::make_unique<runState>();
    auto s = docqueue::NewStore((dir_ / "opt-out-cache").string(), {.sync = false});
    ASSERT_FALSE(s.has_error());
    st_->store = *s;
  }
  // One synchronous pass: when it returns, requests, cache and log can be checked without waiting.
  void pass() { scrapeOptOutOnce(Context::Background(), *st_, utm_, logger_, opts_); }

  std::vector<protocol::OptOutEntry> published() {
    // Copies the list under the run state's own lock, so callers can inspect it after the lock is
    // released.
    std::shared_lock lk(st_->mu);
    return st_->optOut;
  }
  std::vector<std::string> logs(std::string_view containing) {
    std::lock_guard lk(logMu_);
    std::vector<std::string> out;
    for (auto& l : lines_) {
      // Cuts everything up to "] ", so the result starts with the level and the expected strings
      // need no time stamp.
      if (l.find(containing) != std::string::npos) out.push_back(l.substr(l.find(']') + 2));
    }
    return out;
  }
  std::optional<docqueue::CacheEntry> cached(const std::string& type, const std::string& id) {
    // A store error and a missing entry both come back as an empty optional.
    auto g = st_->store->Get(type, id);
    return g.has_error() ? std::nullopt : *g;
  }

  fs::path dir_;
  FakeUTM fake_;
  utm::Client utm_;
  ScrapeOptions opts_;
  SysTime now_ = kT0;
  std::unique_ptr<runState> st_;
  std::mutex logMu_;
  std::vector<std::string> lines_;
  // Declared after logMu_ and lines_, which its callback uses, so it is destroyed before them.
  transport::Logger logger_{"debug", [this](std::string_view l) {
                              std::lock_guard lk(logMu_);
                              lines_.emplace_back(l);
                            }};
};

MATCHER_P3(IsEntry, type, id, url, "") {
  return arg.DocType == type && arg.DocID == id && arg.URL == url;
}

// One pass over two valid entries and one whose type has a space. The latter is published but
// neither fetched nor remembered as a key.
TEST_F(ScraperTest, NewDocumentsAreCachedOnceAndTheListingIsPublishedAsRead) {
  fake_.Put("WayBill_v4", "1", "<a>one</a>");
  fake_.Put("WayBill_v4", "2", "<a>two</a>");
  const std::string badURL = fake_.URL() + "/opt/out/bad type/3";
  fake_.ListExtra(badURL);
  pass();

  EXPECT_THAT(fake_.DocRequests(), ElementsAre("GET /opt/out/WayBill_v4/1", "GET /opt/out/WayBill_v4/2"));
  auto one = cached("WayBill_v4", "1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->utmStatus, 200);
  EXPECT_EQ(one->bodyB64, Base64Encode("<a>one</a>"));
  // The hash is taken over the raw body, not over its base64 form.
  EXPECT_EQ(one->bodySHA256, docqueue::SHA256OfBody("<a>one</a>"));
  EXPECT_EQ(one->fetchedAt, "2026-12-14T02:20:00Z");
  EXPECT_EQ(one->utmHeaders.at("Content-Type"), "application/xml;charset=UTF-8");
  // The server sends "x-doc-id"; the cache stores header names in canonical capitals.
  EXPECT_EQ(one->utmHeaders.at("X-Doc-Id"), "d");
  EXPECT_THAT(logs("сохранён"),
              ElementsAre("info  docqueue: документ сохранён в кэш  doc_type=WayBill_v4 doc_id=1\n",
                          "info  docqueue: документ сохранён в кэш  doc_type=WayBill_v4 doc_id=2\n"));
  // Published as parsed, the entry that fails the segment rule included.
  EXPECT_THAT(published(), ElementsAre(IsEntry("WayBill_v4", "1", fake_.URL() + "/opt/out/WayBill_v4/1?replyId=1"),
                                       IsEntry("WayBill_v4", "2", fake_.URL() + "/opt/out/WayBill_v4/2?replyId=2"),
                                       IsEntry("bad type", "3", badURL)));
  EXPECT_EQ(st_->prevOptOutKeys, (std::set<std::string>{"WayBill_v4:1", "WayBill_v4:2"}));

  // A second pass over the unchanged listing fetches nothing.
  size_t before = fake_.DocRequests().size();
  pass();
  EXPECT_EQ(fake_.DocRequests().size(), before);
  EXPECT_EQ(published().size(), 3u);
}

// After a restart there is no previous listing, so undelivered documents in the cache are fetched
// once more and compared by content. A delivered one is recognised by its tombstone and not
// fetched.
TEST_F(ScraperTest, AfterARestartCachedDocumentsAreComparedOnceAndOnlyChangedOnesReported) {
  fake_.Put("T", "same", "<same/>");
  fake_.Put("T", "changed", "<before/>");
  fake_.Put("T", "delivered", "<done/>");
  pass();
  ASSERT_FALSE(st_->store->MarkDelivered("T", "delivered").has_error());
  fake_.Put("T", "changed", "<after/>");  // the UTM's database was reset and the id reused

  restart();
  now_ = kT0 + 1h;
  // The request log of the fake spans both runs; remembering its length separates the requests
  // made after the restart from the three before it.
  const size_t before = fake_.DocRequests().size();
  pass();
  auto fetched = fake_.DocRequests();
  fetched.erase(fetched.begin(), fetched.begin() + static_cast<long>(before));
  EXPECT_THAT(fetched, ElementsAre("GET /opt/out/T/changed", "GET /opt/out/T/same"));
  EXPECT_THAT(logs("повтор"), ElementsAre("warn  docqueue: обнаружен повтор doc_id с другим телом (сброс БД УТМ?)  "
                                          "doc_type=T doc_id=changed\n"));
  EXPECT_EQ(cached("T", "changed")->bodyB64, Base64Encode("<after/>"));
  // Clock moved by one hour: a replaced copy gets the new time, 02:20 + 1 h = 03:20, while an
  // unchanged one keeps its first time.
  EXPECT_EQ(cached("T", "changed")->fetchedAt, "2026-12-14T03:20:00Z");
  EXPECT_EQ(cached("T", "same")->fetchedAt, "2026-12-14T02:20:00Z");  // untouched

  // From then on only documents that leave the listing and come back are compared again.
  pass();
  EXPECT_EQ(fake_.DocRequests().size(), before + 2);
}

// The limit applies to the base64 text, 4 characters for each 3 bytes begun. 3,145,728 bytes give
// 1,048,576 groups, or 4,194,304 characters, which still fits; one byte more starts another group.
TEST_F(ScraperTest, OversizeDocumentIsNotAskedForAgainWhileItStaysListed) {
  const std::string big(3145729, 'x');   // 4,194,308 characters of base64
  const std::string edge(3145728, 'y');  // exactly 4,194,304
  fake_.Put("T", "big", big);
  fake_.Put("T", "edge", edge);
  pass();
  pass();
  pass();
  EXPECT_THAT(logs("лимит"), ElementsAre("warn  docqueue: тело документа превышает лимит 4МБ, пропускаем  path=/opt/out/T/big\n"));
  // Three passes, one request per document: the refused one is remembered while it stays in the
  // listing.
  EXPECT_THAT(fake_.DocRequests(), ElementsAre("GET /opt/out/T/big", "GET /opt/out/T/edge"));
  EXPECT_FALSE(cached("T", "big"));
  ASSERT_TRUE(cached("T", "edge"));
  EXPECT_EQ(cached("T", "edge")->bodyB64.size(), 4194304u);
  // Still published: the cloud sees it listed.
  EXPECT_EQ(published().size(), 2u);

  // Gone from the listing and back: a new document, asked for again.
  fake_.SetListing(Script::Reply(200, "<A><url>/opt/out/T/edge</url></A>"));
  pass();
  fake_.SetListing(std::nullopt);
  fake_.Put("T", "big", "<small/>");
  pass();
  ASSERT_TRUE(cached("T", "big"));

  // A cached document that comes back larger than the limit is not read whole nor stored: the
  // cached copy stays.
  fake_.Put("T", "edge", big);
  const std::string before = cached("T", "edge")->bodySHA256;
  // Called directly, with the hash of the cached copy as the value to compare against, since a
  // normal pass would not fetch a document that stayed listed.
  fetchAndMaybeOverwrite(Context::Background(), *st_, utm_, logger_, "T", "edge", before, opts_);
  EXPECT_EQ(cached("T", "edge")->bodySHA256, before);
  // One warning from the first passes and one from this call.
  EXPECT_EQ(logs("лимит").size(), 2u);
}

// Retries follow opts_.clock, a steady clock the test moves by hand, and not the wall clock in
// now_.
TEST_F(ScraperTest, FailingDocumentIsReportedOnceAndTriedAgainAfterAGrowingPause) {
  Clock::time_point mono = Clock::time_point(std::chrono::hours(1));
  opts_.clock = [&] { return mono; };
  // The pause doubles up to the maximum: 30 s, 60 s, then 100 s in place of 120 s.
  opts_.retry = {.first = 30s, .max = 100s};
  opts_.failureSummaryEvery = 10min;
  fake_.ListExtra("/opt/out/T/gone");  // listed, but GET answers 404
  auto gets = [&] { return fake_.DocRequests().size(); };
  pass();
  pass();
  EXPECT_EQ(gets(), 1u) << "not due again yet";
  // Due after 30 s, then 60 s, then at most 100 s; said once only.
  for (auto [wait, want] : {std::pair{30s, 2u}, {59s, 2u}, {1s, 3u}, {100s, 4u}, {100s, 5u}}) {
    mono += wait;
    pass();
    EXPECT_EQ(gets(), want);
  }
  EXPECT_THAT(logs("не удалось получить"),
              ElementsAre("warn  docqueue: не удалось получить тело документа  path=/opt/out/T/gone status=404 err=<nil>\n"));
  EXPECT_FALSE(cached("T", "gone"));

  // While it keeps failing, a line every period counts the documents.
  mono += 10min;
  pass();
  EXPECT_THAT(logs("по-прежнему"),
              ElementsAre("warn  docqueue: документы из УТМ по-прежнему не попадают в кэш  failing=1 fetch=1 too_large=0 cache=0\n"));

  // Served at last: cached at its next turn, and no longer counted.
  fake_.Put("T", "gone", "<g/>");
  mono += 100s;
  pass();
  ASSERT_TRUE(cached("T", "gone"));
  mono += 10min;
  // Another full period has passed, but with nothing failing no summary is due, so the count stays
  // at one.
  pass();
  EXPECT_EQ(logs("по-прежнему").size(), 1u);
}

// Thousands of documents failing at once give a few lines and one count, not a line each.
TEST_F(ScraperTest, ManyDocumentsStartingToFailShareOneLine) {
  opts_.failureLinesPerPass = 3;
  for (int i = 0; i < 25; ++i) fake_.ListExtra("/opt/out/T/gone" + std::to_string(100 + i));
  pass();
  EXPECT_EQ(logs("не удалось получить").size(), 3u);
  // Of 25 new failures three get their own line, and the shared line counts the other 25 - 3 = 22.
  EXPECT_THAT(logs("ещё"), ElementsAre("warn  docqueue: ещё документы из УТМ не попали в кэш  more=22\n"));
  pass();  // nothing new: nothing said
  // Three single lines and the shared one from the first pass; the second pass adds none.
  EXPECT_EQ(logs("warn").size(), 4u);
}

TEST_F(ScraperTest, UndeliveredDocumentsTheUTMNoLongerListsStayPublishedAndTombstonesFollowTheListing) {
  fake_.Put("T", "a", "<a/>");
  fake_.Put("T", "b", "<b/>");
  pass();
  // From here "b" is delivered and "a" is not, which decides what happens to them when the listing
  // drops both.
  ASSERT_FALSE(st_->store->MarkDelivered("T", "b").has_error());
  fake_.SetListing(Script::Reply(200, "<A><url>/opt/out/T/c</url></A>"));
  pass();
  // Listed entries come first, then cached documents still waiting for delivery. "a" now has a
  // bare path, as its URL is rebuilt from type and identifier and not taken from the earlier
  // listing.
  EXPECT_THAT(published(), ElementsAre(IsEntry("T", "c", "/opt/out/T/c"), IsEntry("T", "a", "/opt/out/T/a")));
  // The UTM no longer lists "b": its tombstone goes, so the identifier would count as new.
  EXPECT_FALSE(st_->store->IsDelivered("T", "b"));
  EXPECT_FALSE(fs::exists(dir_ / "opt-out-cache/T/b.done"));
}

// A listing that cannot be read must not pass for an empty one: treating it so would discard the
// tombstone of "b" and let a delivered document count as new. An empty body with status 200 is
// therefore a failure too.
TEST_F(ScraperTest, AFailedOrBrokenListingChangesNeitherThePublishedListNorTheTombstones) {
  fake_.Put("T", "a", "<a/>");
  fake_.Put("T", "b", "<b/>");
  pass();
  ASSERT_FALSE(st_->store->MarkDelivered("T", "b").has_error());
  const auto before = published();
  const auto prevKeys = st_->prevOptOutKeys;
  ASSERT_EQ(before.size(), 2u);

  struct Case {
    const char* name;
    Script listing;
    const char* log;
  } cases[] = {
      {"500", Script::Reply(500, "oops"), "debug opt/out scrape non-200  status=500\n"},
      {"reset", Script::ResetNow(), "debug opt/out scrape failed  err=utm http: "},
      {"empty body", Script::Reply(200, ""), "debug opt/out scrape failed  err=malformed listing: no element found"},
      {"garbage", Script::Reply(200, "\x01\x02 not xml"), "debug opt/out scrape failed  err=malformed listing: "},
      {"broken after nothing", Script::Reply(200, "<A><ver>2</vr></A>"), "debug opt/out scrape failed  err=malformed listing: mismatched tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetListing(c.listing);
    size_t mark = logs("opt/out scrape").size();
    pass();
    auto got = logs("opt/out scrape");
    // Exactly one new line per failed pass; comparing with the earlier count keeps the cases
    // independent of each other.
    ASSERT_EQ(got.size(), mark + 1);
    EXPECT_THAT(got.back(), ::testing::StartsWith(c.log));
    EXPECT_EQ(published().size(), before.size());
    EXPECT_EQ(published()[0].URL, before[0].URL);
    EXPECT_EQ(st_->prevOptOutKeys, prevKeys);
    EXPECT_TRUE(st_->store->IsDelivered("T", "b"));
    EXPECT_TRUE(cached("T", "a"));
  }

  // A listing that breaks off after some entries: those are fetched, nothing else changes.
  fake_.Put("T", "c", "<c/>");
  // This listing omits "a" and "b" and breaks off after "c". Fetching "c" loses nothing, but the
  // absence of the others proves nothing, so list and tombstones stay.
  fake_.SetListing(Script::Reply(200, "<A><url>/opt/out/T/c</url><ver>2</vr>"));
  pass();
  EXPECT_TRUE(cached("T", "c"));
  EXPECT_EQ(published().size(), before.size());
  EXPECT_TRUE(st_->store->IsDelivered("T", "b"));
}

// With no store there is nowhere to keep bodies, so no document is requested, but the cloud still
// learns what is listed.
TEST_F(ScraperTest, WithoutACacheTheListingIsStillPublished) {
  st_->store.reset();
  fake_.Put("T", "a", "<a/>");
  pass();
  EXPECT_TRUE(fake_.DocRequests().empty());
  EXPECT_THAT(published(), ElementsAre(IsEntry("T", "a", fake_.URL() + "/opt/out/T/a?replyId=1")));
}

// The fake holds no documents, so one request equals one pass.
TEST_F(ScraperTest, LoopPassesAtOnceThenEveryIntervalUntilStopped) {
  st_->scrapeInterval = 20ms;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread loop([&, ctx = ctx] { optOutScrapeLoop(ctx, *st_, utm_, logger_, opts_); });
  auto until = std::chrono::steady_clock::now() + 5s;
  while (fake_.Requests() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  cancel();
  loop.join();
  EXPECT_GE(fake_.Requests(), 4u);
  size_t after = fake_.Requests();
  // Three intervals long, enough for a loop that had survived cancellation to show itself.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fake_.Requests(), after);
}

// A document travels: the scraper caches it and wakes the pusher, the cloud acknowledges it with
// delete_from_utm, and the deleter removes it from the UTM.
TEST_F(ScraperTest, AcknowledgedDocumentsAreDeletedFromTheUTMWhenTheCloudAsks) {
  struct Case {
    const char* id;
    int deleteStatus;
    std::string wantLog;
    bool goneFromUTM;
  } cases[] = {
      {"d204", 204, "info  docqueue: deleted from /opt/out (vorta-owned)  doc_type=T doc_id=d204\n", true},
      {"d200", 200, "info  docqueue: deleted from /opt/out (vorta-owned)  doc_type=T doc_id=d200\n", true},
      {"d404", 404, "warn  docqueue: opt/out delete failed  doc_type=T doc_id=d404 err=utm opt/out delete T/d404: status 404\n", false},
  };
  auto logger = std::make_shared<transport::Logger>("debug", [this](std::string_view l) {
    std::lock_guard lk(logMu_);
    lines_.emplace_back(l);
  });
  std::mutex mu;
  std::vector<protocol::DocPushFrame> pushed;
  auto pusher = std::make_shared<docqueue::Pusher>(
      st_->store,
      [&](const protocol::OutgoingFrame& f) -> Result<void> {
        std::lock_guard lk(mu);
        // std::get throws for any other kind of frame, so this sender works only while the pusher
        // sends nothing but document pushes.
        pushed.push_back(std::get<protocol::DocPushFrame>(f));
        return {};
      },
      logger);
  // Has to be set before the run thread starts, as the deletions are carried out from the pusher's
  // loop.
  pusher->SetOptOutDeleter(NewOptOutDeleter(Context::Background(), std::make_shared<const utm::Client>(utm_)));
  st_->pusher = pusher;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread run([pusher, ctx = ctx] { pusher->Run(ctx); });
  // Destroyed before run, in reverse order of declaration, so the context is cancelled before the
  // thread is joined. Without it a failed ASSERT would leave the test with the loop still running,
  // and the join would wait forever.
  struct StopAtEnd {
    CancelFn cancel;
    ~StopAtEnd() { cancel(); }
  } stopAtEnd{cancel};
  pusher->OnConnect();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Set before the acknowledgement, because the deletion happens on the other thread soon after
    // it.
    fake_.SetDeleteStatus(c.deleteStatus);
    fake_.Put("T", c.id, std::string("<doc id=\"") + c.id + "\"/>");
    pass();  // caches it and wakes the pusher
    auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      std::lock_guard lk(mu);
      if (!pushed.empty() && pushed.back().DocID == c.id) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "not pushed";
      std::this_thread::sleep_for(1ms);
    }
    protocol::DocAckFrame ack;
    ack.Docs.push_back({"T", c.id, true});
    pusher->HandleAck(ack);
    EXPECT_THAT(logs(std::string("ack received  doc_type=T doc_id=") + c.id),
                ElementsAre(std::string("info  docqueue: ack received  doc_type=T doc_id=") + c.id + "\n"));
    // The deletion is the delivery loop's, right after the acknowledgement.
    until = std::chrono::steady_clock::now() + 5s;
    // The queue must empty for "d404" too: a refused deletion is logged and given up, not kept for
    // another attempt.
    while (!st_->store->PendingDeletes().empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "not deleted";
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(logs("delete").back(), c.wantLog);
    EXPECT_EQ(fake_.Has(std::string("/opt/out/T/") + c.id), !c.goneFromUTM);
    // Delivery is recorded whatever the UTM answered, so a document still in its folder keeps its
    // tombstone.
    EXPECT_TRUE(st_->store->IsDelivered("T", c.id));
  }
}

// ".." would climb out of the folder, "?" would begin a query and "/" would add a segment. The
// server answers 204 to everything, so the single recorded request is what shows that the bad
// identifiers were refused before sending.
TEST(OptOutDeleter, RefusesAnIdentifierThatWouldChangeThePath) {
  TestHttpServer server([](const TestRequest&) { return Script::Reply(204, ""); });
  auto del = NewOptOutDeleter(Context::Background(), std::make_shared<const utm::Client>(utm::NewClient(server.URL(), 5s)));
  EXPECT_TRUE(del("T", "1").has_value());
  auto bad = del("..", "x?y");
  ASSERT_TRUE(bad.has_error());
  EXPECT_EQ(bad.error().Message(), "utm opt/out delete: invalid document type or identifier");
  EXPECT_TRUE(del("T", "a/b").has_error());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "DELETE /opt/out/T/1");
}

// The client allows 30 s but the deleter is given 100 ms. Returning within 3 s shows that the
// shorter deadline ends the request; the margin allows for slow machines.
TEST(OptOutDeleter, ARequestThatGetsNoAnswerFailsWithTheClientsErrorWithinTheDeadline) {
  TestHttpServer server([](const TestRequest&) { return Script::Silent(); });
  auto del = NewOptOutDeleter(Context::Background(),
                              std::make_shared<const utm::Client>(utm::NewClient(server.URL(), 30s)), 100ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = del("T", "1");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_TRUE(r.has_error());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("utm http: "));
}

}  // namespace
}  // namespace vorta::cmd
