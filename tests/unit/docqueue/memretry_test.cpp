#include <gtest/gtest.h>

#include "base/digest.h"
#include "docqueue/fixture.h"

namespace vorta::docqueue {
namespace {

using testing::StoreTest;

// The disk is "full" for one document type: a plain file sits where its directory belongs, so
// every write fails at the mkdir step, also for root (for whom a read-only mode changes nothing).
class FailingDiskTest : public StoreTest {
 protected:
  void block(const std::string& type) { writeRaw(type, "not a directory"); }
  void unblock(const std::string& type) { fs::remove(path(type)); }
};

TEST_F(FailingDiskTest, SixHundredFailedPutsKeepTheNewestFiveHundred) {
  auto s = open();
  ASSERT_TRUE(s);
  block("T");
  for (int i = 0; i < 600; ++i) {
    auto r = put(*s, "T", "id" + std::to_string(i), "b" + std::to_string(i), "2026-01-02T10:00:00Z");
    ASSERT_TRUE(r.has_error());
    if (i == 0) {
      EXPECT_EQ(r.error().Message(),
                "docqueue: mkdir " + path("T") + ": mkdir " + path("T") + ": not a directory");
    }
  }
  // Known while held, so the scraper does not fetch it again every pass.
  EXPECT_EQ(s->KnownHash("T", "id599"), Sha256Hex("b599"));
  EXPECT_EQ(s->KnownHash("T", "id99"), "") << "dropped: it will be fetched again";
  auto st = s->Stats();
  EXPECT_EQ(st.undelivered, 500);
  EXPECT_EQ(st.bytes, 0);
  auto list = s->ListUndelivered();
  ASSERT_FALSE(list.has_error());
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ(list->front().docID, "id100");
  EXPECT_EQ(list->back().docID, "id599");

  // Still failing: the flush keeps every entry.
  s->FlushMemRetry();
  EXPECT_EQ(s->Stats().undelivered, 500);

  // The disk is back: one flush writes them all.
  unblock("T");
  s->FlushMemRetry();
  st = s->Stats();
  EXPECT_EQ(st.undelivered, 500);
  EXPECT_GT(st.bytes, 0);
  EXPECT_TRUE(fs::exists(path("T/id100.json")));
  EXPECT_TRUE(fs::exists(path("T/id599.json")));
  EXPECT_FALSE(fs::exists(path("T/id99.json")));
  EXPECT_NE(s->KnownHash("T", "id599"), "");
  s->FlushMemRetry();  // nothing left in memory: nothing doubles
  EXPECT_EQ(s->ListUndelivered()->size(), 500u);
}

// The cause is the system's own text for a directory in the way of a file.
#if defined(_WIN32)
constexpr const char* kDirectoryInTheWay = "permission denied";
#else
constexpr const char* kDirectoryInTheWay = "is a directory";
#endif

TEST_F(FailingDiskTest, EachWriteStepFailsWithItsText) {
  auto s = open();
  ASSERT_TRUE(s);
  fs::create_directories(path("T/open.json.tmp"));  // the temporary name is taken by a directory
  auto r = put(*s, "T", "open");
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().Message(),
            "docqueue: open tmp: open " + path("T/open.json.tmp") + ": " + kDirectoryInTheWay);

  fs::create_directories(path("T/rename.json/inner"));  // the final name is taken by a directory
  r = put(*s, "T", "rename");
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().Message(), "docqueue: rename: rename " + path("T/rename.json.tmp") + " " +
                                     path("T/rename.json") + ": " + kDirectoryInTheWay);
  EXPECT_FALSE(fs::exists(path("T/rename.json.tmp")));
  EXPECT_EQ(s->Stats().undelivered, 2);

  fs::remove_all(path("T/open.json.tmp"));
  fs::remove_all(path("T/rename.json"));
  s->FlushMemRetry();
  EXPECT_TRUE(s->Get("T", "open")->has_value());
  EXPECT_TRUE(s->Get("T", "rename")->has_value());
  EXPECT_EQ(s->Stats().undelivered, 2);
}

TEST_F(FailingDiskTest, AHeldEntryNeverOverwritesNewerContent) {
  auto s = open();
  ASSERT_TRUE(s);
  block("T");
  ASSERT_TRUE(put(*s, "T", "k", "v1", "2026-01-02T10:00:00Z").has_error());
  ASSERT_TRUE(put(*s, "T", "k", "v2", "2026-01-02T10:00:01Z").has_error());
  auto list = s->ListUndelivered();
  ASSERT_EQ(list->size(), 1u) << "one key is held once";
  EXPECT_EQ(list->front().bodyB64, "v2");

  unblock("T");
  ASSERT_FALSE(put(*s, "T", "k", "v3", "2026-01-02T10:00:02Z").has_error());
  s->FlushMemRetry();
  EXPECT_EQ(s->Get("T", "k")->value().bodyB64, "v3");
  EXPECT_EQ(s->ListUndelivered()->size(), 1u);
}

TEST_F(FailingDiskTest, DeleteDropsTheHeldCopy) {
  auto s = open();
  ASSERT_TRUE(s);
  block("chz_push");
  ASSERT_TRUE(put(*s, "chz_push", "k").has_error());
  ASSERT_EQ(s->ListUndelivered()->size(), 1u);
  // The held copy is what the pusher reads when the entry's turn comes.
  auto held = s->GetUndelivered("chz_push", "k");
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ((*held)->docID, "k");
  ASSERT_FALSE(s->Delete("chz_push", "k").has_error());
  auto gone = s->GetUndelivered("chz_push", "k");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(s->ListUndelivered()->empty());
  unblock("chz_push");
  s->FlushMemRetry();
  EXPECT_FALSE(fs::exists(path("chz_push/k.json")));
}

// An acknowledged entry that only lived in memory is delivered: it leaves memory, gets its
// tombstone, and is never written or offered again.
TEST_F(FailingDiskTest, AcknowledgedHeldEntryIsDeliveredForGood) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(put(*s, "T", "other").has_error());  // the type directory exists
  fs::create_directories(path("T/k.json.tmp"));
  ASSERT_TRUE(put(*s, "T", "k").has_error());
  ASSERT_TRUE(s->IsUndelivered("T", "k"));
  ASSERT_FALSE(s->MarkDelivered("T", "k").has_error());
  EXPECT_EQ(readRaw("T/k.done"), Sha256Hex("body"));
  fs::remove_all(path("T/k.json.tmp"));
  s->FlushMemRetry();
  EXPECT_FALSE(fs::exists(path("T/k.json")));
  ASSERT_EQ(s->ListUndelivered()->size(), 1u);
  EXPECT_EQ(s->ListUndelivered()->front().docID, "other");
}

}  // namespace
}  // namespace vorta::docqueue
