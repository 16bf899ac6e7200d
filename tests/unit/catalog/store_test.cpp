/*
 * Tests the product catalogue store, which keeps the current catalogue in memory for Get and
 * Lookup and mirrors it in a wrapped file. Each test works on a file in its own directory, and a
 * second open() on the same path plays the part of a restart. Set replaces the whole catalogue;
 * the tests compare memory, the unwrapped text and the raw bytes after it. The rest covers broken
 * or blocked files and readers that run while the catalogue is replaced.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "catalog/codec.h"
#include "common/file_mode.h"
#include "catalog/store.h"
#include "common/store_fixture.h"

namespace vorta::catalog {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

class CatalogStoreTest : public vorta::testing::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    file_ = path("conf/chz_catalog.json");
  }
  // Builds a new store from whatever the file holds now. A failure is recorded and gives null, so
  // callers assert on the pointer before they use it.
  std::shared_ptr<Store> open() {
    auto s = Store::New(file_);
    EXPECT_FALSE(s.has_error()) << (s.has_error() ? s.error().Message() : "");
    return s.has_error() ? nullptr : *s;
  }
  static Product product(std::string guid, std::vector<std::string> gtins) {
    return {.ProductGUID = std::move(guid), .GTINs = std::move(gtins), .ProductGroup = "beer", .Mode = "SCAN"};
  }
  static DraftDish dish() {
    return {.DishGUID = "d1", .PortionMl = 500, .TapID = "tap-1", .KegCIS = "keg-1", .KegGTIN = "04600000000001",
            .KegVolumeL = 50, .PouredL = 12.5, .PermissiveReqID = "req-1"};
  }
  std::string file_;
};

// Products come out as an empty array, not null, and opening a store must not create the file by
// itself.
TEST_F(CatalogStoreTest, NoFileGivesTheEmptyCatalogue) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(MarshalSnapshot(s->Get()), R"({"version":"","fetchedAt":"","products":[]})");
  EXPECT_FALSE(s->Lookup("anything"));
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(CatalogStoreTest, SetWritesTheWrappedFileThatTheNextStartReads) {
  auto s = open();
  ASSERT_TRUE(s);
  Product full = product("p1", {"04600000000001", "04600000000002"});
  full.Block = true;
  full.Kind = "draught";
  full.ContainerVolumeMl = 500;
  ASSERT_FALSE(s->Set("v7", "2026-12-15T10:00:00Z", {full, product("p2", {})}, {dish()}).has_error());

  // The text is compared whole, so the order of keys counts. p1 sets kind and containerVolumeMl
  // and they appear; p2 leaves them unset and they are absent, while its empty gtins and false
  // block are still written.
  const std::string want =
      R"({"version":"v7","fetchedAt":"2026-12-15T10:00:00Z","products":[)"
      R"({"productGuid":"p1","gtins":["04600000000001","04600000000002"],"productGroup":"beer","mode":"SCAN","block":true,"kind":"draught","containerVolumeMl":500},)"
      R"({"productGuid":"p2","gtins":[],"productGroup":"beer","mode":"SCAN","block":false}],)"
      R"("draft":[{"dishGuid":"d1","portionMl":500,"tapId":"tap-1","kegCis":"keg-1","kegGtin":"04600000000001","kegVolumeL":50,"pouredL":12.5,"permissiveReqId":"req-1"}]})";
  EXPECT_EQ(readPlain(file_), want);
  auto raw = ReadFile(file_);
  ASSERT_FALSE(raw.has_error());
  EXPECT_EQ(raw->find("productGuid"), std::string::npos) << "the file is not wrapped";
  EXPECT_TRUE(testutil::HasMode(file_, 0600));

  auto again = open();
  ASSERT_TRUE(again);
  // The second store has only the file to go by, so equal text here shows that nothing was lost on
  // the way to disk and back, the draft included.
  EXPECT_EQ(MarshalSnapshot(again->Get()), want);
  auto p1 = again->Lookup("p1");
  ASSERT_TRUE(p1);
  EXPECT_EQ(*p1, full);
}

TEST_F(CatalogStoreTest, PlainJSONFileIsReadAndWrappedOnTheNextSet) {
  fs::create_directories(root_ / "conf");
  writeRaw(file_, R"({"version":"v1","fetchedAt":"","products":[{"productGuid":"p1","gtins":["g1"]}]})");
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Lookup("p1"));
  EXPECT_EQ(s->Lookup("p1")->GTINs, std::vector<std::string>{"g1"});
  ASSERT_FALSE(s->Set("v2", "", {product("p9", {})}, {}).has_error());
  // The raw bytes must not show the GUID any more, while the unwrapped text on the next line must.
  EXPECT_EQ(ReadFile(file_)->find("p9"), std::string::npos);
  EXPECT_THAT(readPlain(file_), HasSubstr(R"("productGuid":"p9")"));
}

TEST_F(CatalogStoreTest, UnreadableContentStartsEmptyAndIsMovedAside) {
  forEachBadFile(file_,
                 {
                     {"broken JSON", R"({"version":"v1","products":[)"},
                     {"wrong kind of value", R"({"version":"v1","products":{"productGuid":"p1"}})"},
                     {"not an object", R"(["p1"])"},
                     {"wrapped on another computer", R"({"version":"v1","products":[{"productGuid":"p1"}]})", true},
                 },
                 [&] {
                   // Unusable content is not an error for the caller: New succeeds and the store
                   // begins with the empty catalogue.
                   auto s = open();
                   ASSERT_TRUE(s);
                   EXPECT_EQ(MarshalSnapshot(s->Get()), R"({"version":"","fetchedAt":"","products":[]})");
                 });
  // The next catalogue is written afresh beside the one moved aside.
  auto s = open();
  ASSERT_FALSE(s->Set("v2", "", {product("p2", {})}, {}).has_error());
  EXPECT_TRUE(open()->Lookup("p2"));
}

// Unlike a missing file or broken content, a path that exists but cannot be read makes New fail,
// with the path in the message.
TEST_F(CatalogStoreTest, ADirectoryInPlaceOfTheFileFailsNew) {
  fs::create_directories(file_);
  auto s = Store::New(file_);
  ASSERT_TRUE(s.has_error());
  EXPECT_THAT(s.error().Message(), StartsWith("catalog: read " + file_ + ": "));
}

TEST_F(CatalogStoreTest, TheLaterOfTwoProductsWithOneGUIDWins) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Set("v1", "", {product("p1", {"old"}), product("p1", {"new"})}, {}).has_error());
  EXPECT_EQ(s->Lookup("p1")->GTINs, std::vector<std::string>{"new"});
  // Both entries stay in the snapshot; only Lookup has to choose. The next check opens the file
  // again, so loading must pick the same winner as Set.
  EXPECT_EQ(s->Get().Products->size(), 2u);
  EXPECT_EQ(open()->Lookup("p1")->GTINs, std::vector<std::string>{"new"});
}

TEST_F(CatalogStoreTest, EmptyDraftIsLeftOutOfTheFile) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Set("v1", "", {}, {}).has_error());
  // With no draft dishes the "draft" key is absent altogether, whereas "products" stays as an
  // empty array.
  EXPECT_EQ(readPlain(file_), R"({"version":"v1","fetchedAt":"","products":[]})");
}

TEST_F(CatalogStoreTest, FailedWriteLeavesTheNewCatalogueInEffect) {
  struct Case {
    const char* name;
    std::string obstacle;  // a directory made where the write needs a file
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"temporary file", ".tmp", "catalog: write tmp: open "},
      {"final name", "", "catalog: rename: rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the obstacle of the previous round, which would otherwise break this one.
    fs::remove_all(root_ / "conf");
    auto s = open();
    ASSERT_TRUE(s);
    // The obstacle goes in after open(), because a directory already at the final name would make
    // New fail. In the first case the directory sits at the name plus ".tmp" and stops the open;
    // in the second it sits at the final name, so the temporary file is written but cannot be
    // renamed over it.
    fs::create_directories(file_ + c.obstacle + "/inner");
    auto set = s->Set("v2", "", {product("p2", {})}, {});
    ASSERT_TRUE(set.has_error());
    EXPECT_THAT(set.error().Message(), StartsWith(c.wantPrefix));
    // Set reports the error and still switches memory to v2, so a caller must not read the error
    // as "the old catalogue is still in use".
    EXPECT_TRUE(s->Lookup("p2"));
    EXPECT_EQ(s->Get().Version, "v2");
  }
}

TEST_F(CatalogStoreTest, MemoryOnlyStoreWritesNothing) {
  auto s = Store::New("");
  ASSERT_FALSE(s.has_error());
  ASSERT_FALSE((*s)->Set("v1", "", {product("p1", {})}, {}).has_error());
  EXPECT_TRUE((*s)->Lookup("p1"));
  // Not even a folder or a temporary file may remain after the Set.
  EXPECT_TRUE(fs::is_empty(root_));
}

// A reader never sees a catalogue half replaced: every product of a snapshot belongs to its
// version, and a looked-up product is one of some whole catalogue.
TEST_F(CatalogStoreTest, ReadersSeeWholeCataloguesWhileItIsReplaced) {
  auto s = open();
  ASSERT_TRUE(s);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        Snapshot snap = s->Get();
        for (const auto& p : *snap.Products) {
          // The writer stores the version as the GTIN of each product, so a product from another
          // catalogue gives itself away. Before the first Set the list is empty and the loop has
          // nothing to check.
          if (p.GTINs.empty() || p.GTINs[0] != snap.Version) ++bad;
        }
        // This lookup may already see a newer catalogue than snap, so the GTIN is not compared
        // with snap's version, only counted. Finding nothing is fine before the first Set.
        if (auto p = s->Lookup("p3"); p && p->GTINs.size() != 1) ++bad;
        std::this_thread::yield();
      }
    });
  }
  for (int v = 0; v < 50; ++v) {
    const std::string version = "v" + std::to_string(v);
    std::vector<Product> products;
    for (int i = 0; i < 20; ++i) products.push_back(product("p" + std::to_string(i), {version}));
    ASSERT_FALSE(s->Set(version, "", std::move(products), {}).has_error());
  }
  // The readers loop until this flag is set, so it has to come before the joins.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vorta::catalog
