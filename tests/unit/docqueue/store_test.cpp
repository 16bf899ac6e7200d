/*
 * Exercises the document store against real files: each test opens a store on the fixture's
 * directory, drives it through its public calls, then checks both the answers and the files left
 * on disk. An entry starts as a JSON file under its type directory, is listed as undelivered, and
 * becomes a ".done" tombstone holding its digest once marked delivered. Pruning later removes
 * tombstones, while deleting touches the entry alone. The digest of a key is kept in memory as
 * well, so the tests compare it with the disk, also after a reopen.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/digest.h"
#include "common/file_mode.h"
#include "docqueue/fixture.h"

namespace vorta::docqueue {
namespace {

using testing::StoreTest;

// The JSON is compared as exact text, so field order and spacing are part of what is checked, not
// only the values.
TEST_F(StoreTest, PutWritesTheEntryFileAndGetReadsItBack) {
  sync_ = true;  // the production setting
  auto s = open();
  ASSERT_TRUE(s);
  Headers h{{"Content-Type", "text/xml"}};
  ASSERT_FALSE(s->Put("WayBill_v4", "7", 200, h, "PGE+", "d1", "2026-01-02T10:00:00Z").has_error());
  EXPECT_EQ(readRaw("WayBill_v4/7.json"),
            R"({"doc_type":"WayBill_v4","doc_id":"7","utm_status":200,"utm_headers":{"Content-Type":"text/xml"},)"
            R"("body_b64":"PGE+","body_sha256":"d1","fetched_at":"2026-01-02T10:00:00Z"})");
  EXPECT_TRUE(testutil::HasMode(dir_, 0755));
  EXPECT_TRUE(testutil::HasMode(path("WayBill_v4"), 0755));
  EXPECT_TRUE(testutil::HasMode(path("WayBill_v4/7.json"), 0644));
  EXPECT_FALSE(fs::exists(path("WayBill_v4/7.json.tmp")));
  EXPECT_EQ(s->KnownHash("WayBill_v4", "7"), "d1");

  auto g = s->Get("WayBill_v4", "7");
  ASSERT_FALSE(g.has_error());
  ASSERT_TRUE(g->has_value());
  EXPECT_EQ((*g)->utmHeaders, h);
  EXPECT_EQ((*g)->bodyB64, "PGE+");

  // A key without a file is a success with no value inside; errors are kept for entries that exist
  // but can't be read.
  auto none = s->Get("WayBill_v4", "8");
  ASSERT_FALSE(none.has_error());
  EXPECT_FALSE(none->has_value());

  // A second Put of the key replaces the entry.
  ASSERT_FALSE(s->Put("WayBill_v4", "7", 200, {}, "PGI+", "d2", "2026-01-02T10:00:05Z").has_error());
  EXPECT_EQ(s->Get("WayBill_v4", "7")->value().bodyB64, "PGI+");
  EXPECT_EQ(s->KnownHash("WayBill_v4", "7"), "d2");
}

// With an empty digest argument the store hashes the encoded text as it stands. "aGVsbG8=" decodes
// to "hello", yet the digest must differ from that of the body "hello", so such digests can't be
// compared with ones taken over decoded bodies.
TEST_F(StoreTest, EmptyDigestIsTheDigestOfTheBase64Text) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Put("chz_push", "k1", 0, {}, "aGVsbG8=", "", "t").has_error());
  EXPECT_EQ(s->KnownHash("chz_push", "k1"), Sha256Hex("aGVsbG8="));
  EXPECT_NE(s->KnownHash("chz_push", "k1"), SHA256OfBody("hello"));
  EXPECT_EQ(s->Get("chz_push", "k1")->value().bodySHA256, Sha256Hex("aGVsbG8="));
}

TEST_F(StoreTest, GetOfACorruptFileIsAnError) {
  auto s = open();
  ASSERT_TRUE(s);
  // Written after the store is open, because the scan at start would delete a corrupt file before
  // Get could meet it.
  writeRaw("t/bad.json", "{not json");
  auto g = s->Get("t", "bad");
  ASSERT_TRUE(g.has_error());
  // rfind with position 0 is a prefix test; the parser's own wording after the path is left open.
  EXPECT_EQ(g.error().Message().rfind("docqueue: corrupt entry " + path("t/bad.json") + ": ", 0), 0u)
      << g.error().Message();
}

TEST_F(StoreTest, ListUndeliveredOrdersByFetchedAtTextStably) {
  auto s = open();
  ASSERT_TRUE(s);
  // File names and type names run against the times.
  ASSERT_FALSE(put(*s, "A", "a", "x", "2026-01-02T10:00:01Z").has_error());
  ASSERT_FALSE(put(*s, "B", "z", "x", "2026-01-02T10:00:00Z").has_error());
  // Equal times keep type order, then file-name order.
  ASSERT_FALSE(put(*s, "B", "b2", "x", "2026-01-02T09:00:00Z").has_error());
  // b2 is put before b1 but must come out after it, so the tie is settled by file name and not by
  // order of insertion.
  ASSERT_FALSE(put(*s, "B", "b1", "x", "2026-01-02T09:00:00Z").has_error());
  ASSERT_FALSE(put(*s, "A", "a9", "x", "2026-01-02T09:00:00Z").has_error());
  // Files that are no entries and directories that are no types are passed over.
  writeRaw("A/junk.json", "");
  writeRaw("A/note.txt", "{}");
  // Its time "0" sorts before every "2026-..." text, so it would head the list if the directory
  // were not passed over.
  writeRaw("-x/c.json", R"({"doc_type":"-x","doc_id":"c","fetched_at":"0"})");

  auto list = s->ListUndelivered();
  ASSERT_FALSE(list.has_error());
  std::vector<std::string> keys;
  for (const auto& e : *list) keys.push_back(e.Key());
  // The three 09:00:00 entries lead, as A:a9, B:b1, B:b2; then B:z at 10:00:00 and A:a at
  // 10:00:01, although A sorts before B by name.
  EXPECT_EQ(keys, (std::vector<std::string>{"A:a9", "B:b1", "B:b2", "B:z", "A:a"}));

  // The list without bodies has the same order and the body lengths.
  auto refs = s->ListUndeliveredRefs();
  ASSERT_TRUE(refs.has_value());
  std::vector<std::string> refKeys;
  for (const auto& r : *refs) {
    refKeys.push_back(r.Key());
    EXPECT_EQ(r.bodyB64Len, 1u);
  }
  EXPECT_EQ(refKeys, keys);
}

TEST_F(StoreTest, MarkDeliveredWritesTombstoneAndRemovesEntry) {
  auto s = open();
  ASSERT_TRUE(s);

  // Nothing known and no file: the tombstone says "delivered".
  ASSERT_FALSE(s->MarkDelivered("ReplyNATTN", "404").has_error());
  EXPECT_EQ(readRaw("ReplyNATTN/404.done"), "delivered");
  EXPECT_TRUE(testutil::HasMode(path("ReplyNATTN/404.done"), 0644));
  EXPECT_TRUE(s->IsDelivered("ReplyNATTN", "404"));
  // The placeholder also serves as the known hash, so a caller can get a word here that is no
  // digest.
  EXPECT_EQ(s->KnownHash("ReplyNATTN", "404"), "delivered");

  // A cached entry: the tombstone holds its digest and the file goes.
  ASSERT_FALSE(s->Put("ReplyNATTN", "1", 200, {}, "Ym9keQ==", "cafe", "t").has_error());
  ASSERT_FALSE(s->MarkDelivered("ReplyNATTN", "1").has_error());
  EXPECT_EQ(readRaw("ReplyNATTN/1.done"), "cafe");
  EXPECT_FALSE(fs::exists(path("ReplyNATTN/1.json")));
  EXPECT_TRUE(s->IsDelivered("ReplyNATTN", "1"));
  EXPECT_TRUE(s->ListUndelivered()->empty());
  auto g = s->Get("ReplyNATTN", "1");
  ASSERT_FALSE(g.has_error());
  EXPECT_FALSE(g->has_value());

  // A file that appeared without a Put (digest not in memory): its own digest is used.
  writeRaw("ReplyNATTN/2.json", R"({"doc_type":"ReplyNATTN","doc_id":"2","body_sha256":"beef"})");
  ASSERT_FALSE(s->MarkDelivered("ReplyNATTN", "2").has_error());
  EXPECT_EQ(readRaw("ReplyNATTN/2.done"), "beef");

  // The delivered marks survive a restart.
  s.reset();
  // The new store has only the tombstones to go by, so these answers prove that the delivered
  // state is read from disk.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->IsDelivered("ReplyNATTN", "1"));
  EXPECT_EQ(again->KnownHash("ReplyNATTN", "1"), "cafe");
  EXPECT_TRUE(again->IsDelivered("ReplyNATTN", "404"));
  EXPECT_FALSE(again->IsDelivered("ReplyNATTN", "3"));
}

TEST_F(StoreTest, PruneDeliveredKeepsOnlyListedTombstones) {
  auto s = open();
  ASSERT_TRUE(s);
  for (const char* id : {"1", "2"}) {
    ASSERT_FALSE(put(*s, "T", id).has_error());
    ASSERT_FALSE(s->MarkDelivered("T", id).has_error());
  }
  // This tombstone never had an entry, which shows that pruning does not depend on one.
  ASSERT_FALSE(s->MarkDelivered("U", "9").has_error());
  ASSERT_FALSE(put(*s, "T", "live").has_error());

  // The set holds the keys to keep, written "type:id". T:1 is not in it, so both its file and its
  // mark in memory must go.
  s->PruneDelivered({"T:2"});
  EXPECT_FALSE(fs::exists(path("T/1.done")));
  EXPECT_TRUE(fs::exists(path("T/2.done")));
  EXPECT_FALSE(s->IsDelivered("T", "1"));
  EXPECT_TRUE(s->IsDelivered("T", "2"));

  // An empty set keeps nothing: it drops every tombstone and does not mean "no information".
  s->PruneDelivered({});
  for (auto [type, id] : {std::pair{"T", "1"}, {"T", "2"}, {"U", "9"}}) {
    EXPECT_FALSE(s->IsDelivered(type, id)) << type << ":" << id;
    EXPECT_EQ(s->KnownHash(type, id), "") << type << ":" << id;
  }
  EXPECT_FALSE(fs::exists(path("T/2.done")));
  EXPECT_FALSE(fs::exists(path("U/9.done")));
  // Undelivered entries are not touched.
  EXPECT_TRUE(fs::exists(path("T/live.json")));
  EXPECT_NE(s->KnownHash("T", "live"), "");
}

TEST_F(StoreTest, DeleteRemovesEntryButNotTombstone) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(put(*s, "T", "1").has_error());
  ASSERT_FALSE(s->Delete("T", "1").has_error());
  EXPECT_FALSE(fs::exists(path("T/1.json")));
  // Deleting also forgets the digest in memory, so the key looks as if it had never been stored.
  EXPECT_EQ(s->KnownHash("T", "1"), "");
  EXPECT_FALSE(s->Delete("T", "1").has_error()) << "a missing file is no error";

  // Marked without an entry, so Delete finds only a tombstone; it must succeed and leave the
  // delivered state alone.
  ASSERT_FALSE(s->MarkDelivered("T", "2").has_error());
  ASSERT_FALSE(s->Delete("T", "2").has_error());
  EXPECT_TRUE(fs::exists(path("T/2.done")));
  EXPECT_TRUE(s->IsDelivered("T", "2"));
}

TEST_F(StoreTest, StatsCountsEntryFilesAndTheirBytes) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Stats().undelivered, 0);
  ASSERT_FALSE(put(*s, "A", "1", "xxxx").has_error());
  ASSERT_FALSE(put(*s, "B", "2", "yyyyyyyy").has_error());
  ASSERT_FALSE(put(*s, "B", "3").has_error());
  // Turns the third entry into a tombstone, which must drop out of both the count and the bytes.
  ASSERT_FALSE(s->MarkDelivered("B", "3").has_error());
  auto st = s->Stats();
  EXPECT_EQ(st.undelivered, 2);
  // The expected bytes are whole file sizes, JSON wrapping included, not the 4 and 8 characters of
  // the bodies.
  EXPECT_EQ(st.bytes, static_cast<int64_t>(fs::file_size(path("A/1.json")) + fs::file_size(path("B/2.json"))));
}

TEST_F(StoreTest, NewStoreFailsWhenTheDirectoryCannotBeMade) {
  // A plain file stands where the store's parent directory would have to be, so creating the path
  // fails whatever the user's rights.
  ASSERT_FALSE(WriteFileAtomic((root_ / "blocker").string(), "file").has_error());
  dir_ = (root_ / "blocker" / "store").string();
  auto s = NewStore(dir_, options());
  ASSERT_TRUE(s.has_error());
  const std::string blocker = (root_ / "blocker").string();
  // The outer part names the directory asked for, the inner part the component that stopped it.
  EXPECT_EQ(s.error().Message(), "docqueue: mkdir " + dir_ + ": mkdir " + blocker + ": not a directory");
}

// Three writers use separate ids such as "0-17", so no put replaces another. Each delivers its
// even numbers, 100 of 200, which leaves 3 * 200 / 2 = 300 entries.
TEST_F(StoreTest, ConcurrentUseKeepsEveryEntry) {
  auto s = open();
  ASSERT_TRUE(s);
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is copied because the loop changes it while threads run; the rest is captured by
    // reference, which holds since all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_FALSE(put(*s, "T", id).has_error());
        if (i % 2 == 0) {
          EXPECT_FALSE(s->MarkDelivered("T", id).has_error());
        }
      }
    });
  }
  // A fourth thread lists while files appear and turn into tombstones; an entry that vanishes
  // during the walk must not make the listing fail.
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_FALSE(s->ListUndelivered().has_error());
      s->FlushMemRetry();
      (void)s->Stats();
    }
  });
  // The counts are exact only after every writer has finished, so the checks come after the joins.
  for (auto& th : threads) th.join();
  auto list = s->ListUndelivered();
  ASSERT_FALSE(list.has_error());
  EXPECT_EQ(list->size(), 3u * kPerThread / 2);
  EXPECT_EQ(s->Stats().undelivered, 3 * kPerThread / 2);
}

}  // namespace
}  // namespace vorta::docqueue
