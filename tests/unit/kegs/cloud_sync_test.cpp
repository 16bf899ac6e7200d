#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/store.h"
#include "kegs/catalog_sync.h"
#include "kegs/fixture.h"
#include "kegs/pour_delivery.h"

namespace vorta::kegs {
namespace {

using testing::KegsTest;
using testing::L;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST_F(KegsTest, TheCloudsListingTapsDetachesAndForgetsKegs) {
  auto s = open();
  ASSERT_TRUE(s);
  tap(*s, "local-only", "t9");
  s->ApplyPourBatch("", {{"detach-me", "t1", L(3)}, {"forget-me", "t2", L(2)}});
  s->ReconcileFromCloud({
      {.CIS = "detach-me", .GTIN = "g1", .TapID = "t1", .VolumeL = L(50), .PouredL = L(1)},
      {.CIS = "forget-me", .TapID = "t2", .VolumeL = L(30), .PouredL = L(2)},
      {.CIS = "dup", .TapID = "t3", .PouredL = L(4)},
      {.CIS = "dup", .TapID = "t4", .PouredL = L(6)},  // the one with more poured litres counts
      {.CIS = "dup", .TapID = "t5", .PouredL = L(6)},  // a tie keeps the first
      {.CIS = "", .TapID = "t6", .PouredL = L(9)},
  });
  auto detach = find(*s, "detach-me");
  EXPECT_EQ(detach, (Keg{"detach-me", "g1", "t1", L(50), L(3), std::string(kOnTap), "", ""}));
  EXPECT_EQ(find(*s, "dup")->TapID, "t4");
  EXPECT_EQ(s->Snapshot().size(), 4u);
  EXPECT_EQ(s->PendingPours(), (std::vector<PourRow>{{"detach-me", L(3)}}));

  // The cloud stops listing both: the one with unconfirmed litres stays detached, the other goes.
  // A keg the cloud never listed stays as it is.
  s->ReconcileFromCloud({{.CIS = "dup", .TapID = "t4", .PouredL = L(6)}});
  EXPECT_EQ(find(*s, "detach-me")->Status, kDetached);
  EXPECT_FALSE(find(*s, "forget-me"));
  EXPECT_EQ(find(*s, "local-only")->Status, kOnTap);

  // Listed again: back on tap.
  s->ReconcileFromCloud({{.CIS = "detach-me", .TapID = "t7"}});
  EXPECT_EQ(find(*s, "detach-me")->Status, kOnTap);
  EXPECT_EQ(find(*s, "detach-me")->TapID, "t7");
}

// The push queue sends the totals as JSON numbers and hands the same numbers back once the
// cloud has them: a total built of many small pours must come back as exactly the registry's
// own figure, or the keg would be offered again forever (or a litre short, never).
TEST_F(KegsTest, DeliveredWireRowsConfirmExactlyWhatWasPending) {
  auto s = open();
  ASSERT_TRUE(s);
  for (int i = 0; i < 7; ++i) s->ApplyPourBatch("", {{"k1", "t1", L(0.1)}, {"k2", "t2", L(0.33)}});
  const auto rows = PendingPourRows(*s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (chzcloud::PourRow{"k1", 0.7}));
  EXPECT_EQ(rows[1], (chzcloud::PourRow{"k2", 2.31}));
  MarkPourRowsSynced(*s, rows);
  EXPECT_THAT(s->PendingPours(), IsEmpty());
  s->ApplyPourBatch("", {{"k1", "", L(0.05)}});
  EXPECT_EQ(PendingPourRows(*s), (std::vector<chzcloud::PourRow>{{"k1", 0.75}}));
}

TEST_F(KegsTest, PendingPoursAreTotalsUntilTheCloudConfirmsThem) {
  auto s = open();
  ASSERT_TRUE(s);
  s->ApplyPourBatch("", {{"b", "t1", L(1.5)}, {"a", "t2", L(0.5)}, {"c", "t3", L(2)}});
  s->ReconcileFromCloud({{.CIS = "c", .PouredL = L(2)}, {.CIS = "b"}, {.CIS = "a"}});
  EXPECT_EQ(s->PendingPours(), (std::vector<PourRow>{{"a", L(0.5)}, {"b", L(1.5)}}));

  // More poured while the batch was on its way: the confirmed figure is the one sent.
  const auto sent = s->PendingPours();
  s->ApplyPourBatch("", {{"a", "", L(0.25)}});
  s->MarkPoursSynced(sent);
  EXPECT_EQ(s->PendingPours(), (std::vector<PourRow>{{"a", L(0.75)}}));
  // A lower confirmation never lowers what is confirmed; unknown kegs are ignored.
  s->MarkPoursSynced({{"a", L(0.1)}, {"zzz", L(5)}});
  EXPECT_EQ(s->PendingPours(), (std::vector<PourRow>{{"a", L(0.75)}}));

  // A detached keg leaves once its last litres are confirmed.
  s->ReconcileFromCloud({{.CIS = "b"}, {.CIS = "c"}});
  ASSERT_EQ(find(*s, "a")->Status, kDetached);
  s->MarkPoursSynced(s->PendingPours());
  EXPECT_FALSE(find(*s, "a"));
  EXPECT_THAT(s->PendingPours(), IsEmpty());
}

TEST_F(KegsTest, TheCataloguePollStoresTheCatalogueAndReconcilesTheKegs) {
  auto cat = catalog::Store::New(path("chz_catalog.json"));
  ASSERT_FALSE(cat.has_error());
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<catalog::DraftDish> draft = {
      {.DishGUID = "d1", .PortionMl = 500, .TapID = "t1", .KegCIS = "keg-1", .KegGTIN = "04600000000001",
       .KegVolumeL = 50, .PouredL = 12.3, .PermissiveReqID = "r", .PermissiveReqTimestamp = "ts"},
      {.DishGUID = "d2", .KegCIS = "keg-1", .PouredL = 1},
  };
  // The catalogue's file cannot be written: the kegs are reconciled all the same.
  std::filesystem::create_directories(path("chz_catalog.json.tmp/x"));
  ApplyCatalogPull(cat->get(), s.get(), log_.logger().get(), "v1", "2026-12-15T10:00:00Z",
                   {{.ProductGUID = "p1"}}, draft);
  EXPECT_TRUE((*cat)->Lookup("p1"));
  EXPECT_THAT(log_.with("catalog: не удалось сохранить снимок"), ElementsAre(HasSubstr("err=catalog: write tmp: ")));
  EXPECT_EQ(find(*s, "keg-1"), (Keg{"keg-1", "04600000000001", "t1", L(50), L(12.3), std::string(kOnTap), "r", "ts"}));
  EXPECT_THAT(s->PendingPours(), IsEmpty());
  // Without stores nothing happens.
  ApplyCatalogPull(nullptr, nullptr, nullptr, "v2", "", {}, draft);
}

}  // namespace
}  // namespace vorta::kegs
