#include <gtest/gtest.h>

#include <algorithm>

#include "docqueue/fixture.h"

namespace vorta::docqueue {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;

// A write that never finished leaves "<id>.json.tmp"; at start it goes once it is older than
// 60 s, and not before (another writer may still be busy with it).
TEST_F(StoreTest, OrphanTemporaryFilesGoAfterSixtySeconds) {
  struct Case {
    std::string rel;
    std::chrono::seconds age;
    bool kept;
  };
  const Case cases[] = {
      {"T/young.json.tmp", 30s, true},
      {"T/old.json.tmp", 120s, false},
      {"T/edge.json.tmp", 60s, true},  // "more than 60 s"
      {"top.tmp", 30s, true},
      {"stale.tmp", 120s, false},
      {"-bad/old.json.tmp", 120s, true},  // not a type directory: not looked into
  };
  for (const auto& c : cases) {
    writeRaw(c.rel, "{\"doc_type\":");
    setAge(c.rel, c.age);
  }
  auto s = open();
  ASSERT_TRUE(s);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(path(c.rel)), c.kept) << c.rel;
  EXPECT_TRUE(reports_.empty());
}

TEST_F(StoreTest, TheInjectedClockDecidesTheOrphanAge) {
  writeRaw("T/a.json.tmp", "partial");  // written just now (real time)
  now_ = std::chrono::system_clock::now() + 30s;
  ASSERT_TRUE(open());
  EXPECT_TRUE(fs::exists(path("T/a.json.tmp")));
  now_ = std::chrono::system_clock::now() + 2min;
  ASSERT_TRUE(open());
  EXPECT_FALSE(fs::exists(path("T/a.json.tmp")));
}

TEST_F(StoreTest, CorruptEntriesAreReportedAndDeletedAtStart) {
  writeRaw("T/empty.json", "");
  writeRaw("T/garbage.json", "{\"doc_type\":\"T\",\"doc_");
  writeRaw("T/noid.json", R"({"doc_type":"T","body_sha256":"x"})");
  writeRaw("T/good.json", R"({"doc_type":"T","doc_id":"good","body_sha256":"d0"})");
  writeRaw("-skip/empty.json", "");  // not a type directory: left alone
  writeRaw("loose.json", "");        // plain files at the top are ignored

  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_EQ(reports_[0], "[DOCQUEUE] corrupt cache file " + path("T/empty.json") + " (empty file) — deleting\n");
  EXPECT_EQ(reports_[1].rfind("[DOCQUEUE] corrupt cache file " + path("T/garbage.json") + " (", 0), 0u)
      << reports_[1];
  EXPECT_TRUE(reports_[1].ends_with(") — deleting\n")) << reports_[1];
  EXPECT_EQ(reports_[2],
            "[DOCQUEUE] corrupt cache file " + path("T/noid.json") + " (missing doc_type or doc_id) — deleting\n");

  EXPECT_FALSE(fs::exists(path("T/empty.json")));
  EXPECT_FALSE(fs::exists(path("T/garbage.json")));
  EXPECT_FALSE(fs::exists(path("T/noid.json")));
  EXPECT_TRUE(fs::exists(path("T/good.json")));
  EXPECT_TRUE(fs::exists(path("-skip/empty.json")));
  EXPECT_TRUE(fs::exists(path("loose.json")));
  EXPECT_EQ(s->KnownHash("T", "good"), "d0");
}

// An entry whose file name, directory or body is not what it must be would be pushed (and
// acknowledged, and deleted from the UTM) as something it is not: it is set aside as ".bad",
// reported once, and neither counted nor pushed.
TEST_F(StoreTest, MisfiledEntriesAreSetAsideAtStartAndWhenListed) {
  struct Case {
    const char* file;
    const char* content;
    const char* why;
  } cases[] = {
      {"T/renamed.json", R"({"doc_type":"T","doc_id":"original","body_b64":"PGE+"})", "entry T/original filed as T/renamed"},
      {"T/other.json", R"({"doc_type":"U","doc_id":"other","body_b64":"PGE+"})", "entry U/other filed as T/other"},
      {"T/-dash.json", R"({"doc_type":"T","doc_id":"-dash","body_b64":"PGE+"})", "file name is not a valid identifier"},
      {"T/b64.json", R"({"doc_type":"T","doc_id":"b64","body_b64":"not base64!"})", "body_b64 is not base64"},
  };
  for (const auto& c : cases) writeRaw(c.file, c.content);
  writeRaw("T/fine.json", R"({"doc_type":"T","doc_id":"fine","body_b64":"PGE+","body_sha256":"d"})");
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<std::string> want;
  for (const auto& c : cases) {
    EXPECT_FALSE(fs::exists(path(c.file))) << c.file;
    EXPECT_EQ(readRaw(std::string(c.file) + ".bad"), c.content);
    want.push_back("[DOCQUEUE] bad cache file " + path(c.file) + " (" + c.why + ") — set aside as " + path(c.file) +
                   ".bad\n");
  }
  std::sort(want.begin(), want.end());
  auto got = reports_;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(s->KnownHash("T", "original"), "");
  EXPECT_EQ(s->Stats().undelivered, 1);

  // One put in place while the agent runs is set aside when the pusher lists the cache.
  reports_.clear();
  writeRaw("T/late.json", R"({"doc_type":"T","doc_id":"x","body_b64":"PGE+"})");
  auto list = s->ListUndeliveredRefs();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().docID, "fine");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_TRUE(fs::exists(path("T/late.json.bad")));
  EXPECT_EQ(s->Stats().undelivered, 1);
}

TEST_F(StoreTest, TombstonesAtStartMarkDeliveredWithTheirTrimmedDigest) {
  writeRaw("T/1.done", "  abc123\n");
  writeRaw("T/2.done", "");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsDelivered("T", "1"));
  EXPECT_EQ(s->KnownHash("T", "1"), "abc123");
  EXPECT_TRUE(s->IsDelivered("T", "2"));
  EXPECT_EQ(s->KnownHash("T", "2"), "");
}

// A delivery is recorded by renaming the entry into its tombstone, then shortening it; a stop in
// between leaves a tombstone that still holds the entry. It counts as delivered with the
// entry's digest, and is shortened at the next start. A pending deletion from the UTM is read
// back too.
TEST_F(StoreTest, TombstonesLeftMidwayAndPendingDeletionsAtStart) {
  writeRaw("T/midway.done", R"({"doc_type":"T","doc_id":"midway","body_b64":"PGE+","body_sha256":"d1"})");
  writeRaw("T/del.done", "d2\ndelete_from_utm\n");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsDelivered("T", "midway"));
  EXPECT_EQ(s->KnownHash("T", "midway"), "d1");
  EXPECT_EQ(readRaw("T/midway.done"), "d1");
  EXPECT_TRUE(s->ListUndelivered()->empty());
  EXPECT_EQ(s->KnownHash("T", "del"), "d2");
  using Keys = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(s->PendingDeletes(), (Keys{{"T", "del"}}));
  ASSERT_FALSE(s->DeleteDone("T", "del").has_error());
  EXPECT_EQ(readRaw("T/del.done"), "d2");
  EXPECT_TRUE(s->PendingDeletes().empty());

  // Pruned with its tombstone when the UTM no longer lists it.
  ASSERT_FALSE(put(*s, "T", "x").has_error());
  ASSERT_FALSE(s->MarkDelivered("T", "x", true).has_error());
  EXPECT_EQ(s->PendingDeletes(), (Keys{{"T", "x"}}));
  s->PruneDelivered({});
  EXPECT_TRUE(s->PendingDeletes().empty());
}

// A crash between the tombstone and the removal of the entry leaves both: the entry is offered
// again and the next acknowledgement finishes the move.
TEST_F(StoreTest, EntryBesideItsTombstoneIsOfferedAgain) {
  writeRaw("T/1.done", "d");
  writeRaw("T/1.json", R"({"doc_type":"T","doc_id":"1","body_sha256":"d"})");
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->ListUndelivered()->size(), 1u);
  ASSERT_FALSE(s->MarkDelivered("T", "1").has_error());
  EXPECT_TRUE(s->ListUndelivered()->empty());
}

}  // namespace
}  // namespace vorta::docqueue
