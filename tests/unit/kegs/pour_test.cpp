#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "kegs/fixture.h"

namespace vorta::kegs {
namespace {

using testing::KegsTest;
using testing::L;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST_F(KegsTest, PoursWarnNearTheEndAndReportWhatRemains) {
  auto s = open();
  ASSERT_TRUE(s);
  tap(*s, "keg-50", "t1", 50);
  struct Step {
    double litres;
    PourResult want;
  };
  const Step steps[] = {
      {44.5, {false, false, L(5.5)}},
      {0.5, {true, false, L(5)}},  // 45 of 50: exactly 90 %
      {5, {true, false, L(0)}},    // full: not over
      {0.001, {true, true, L(0)}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.litres);
    EXPECT_EQ(s->ApplyPourBatch("", {{"keg-50", "", L(st.litres)}}), std::vector<PourResult>{st.want});
  }
  EXPECT_EQ(find(*s, "keg-50")->PouredL, L(50.001));
}

// A double would drift: 0.1 + 0.2 is not 0.3, and a hundred pours of 0.3 l are not 30 l.
TEST_F(KegsTest, ManySmallPoursAddUpExactly) {
  auto s = open();
  ASSERT_TRUE(s);
  tap(*s, "keg-30", "t1", 30);
  PourResult last;
  for (int i = 0; i < 100; ++i) last = s->ApplyPourBatch("", {{"keg-30", "", L(0.3)}})[0];
  EXPECT_EQ(last, (PourResult{true, false, L(0)}));
  EXPECT_EQ(find(*s, "keg-30")->PouredL, L(30));
  EXPECT_THAT(readPlain(file_), HasSubstr(R"("pouredL":30,)"));
}

TEST_F(KegsTest, PoursFindTheirKeg) {
  auto s = open();
  ASSERT_TRUE(s);
  tap(*s, "old", "t1", 50);
  tap(*s, "new", "t1", 30);
  tap(*s, "elsewhere", "t2", 30);
  const auto results = s->ApplyPourBatch("", {
                                                 {"", "t1", L(1)},         // by tap: the keg connected last
                                                 {"old", "t9", L(2)},      // by code: the tap is not looked at
                                                 {"", "t-none", L(3)},     // unknown tap: lost
                                                 {"unknown", "t3", L(4)},  // unknown code: a new keg
                                                 {"new", "", L(-1)},       // a negative pour adds nothing
                                             });
  EXPECT_EQ(results, (std::vector<PourResult>{{false, false, L(29)}, {false, false, L(48)}, {}, {}, {false, false, L(29)}}));
  EXPECT_EQ(find(*s, "new")->PouredL, L(1));
  EXPECT_EQ(find(*s, "old")->PouredL, L(2));
  EXPECT_EQ(find(*s, "unknown"),
            (Keg{.CIS = "unknown", .TapID = "t3", .PouredL = L(4), .Status = std::string(kOnTap)}));
  EXPECT_THAT(log_.with("kegs: налив по неизвестному крану — не атрибуцирован"), ElementsAre(HasSubstr("tap_id=t-none")));
}

TEST_F(KegsTest, APourByTapSkipsADetachedKeg) {
  auto s = open();
  ASSERT_TRUE(s);
  tap(*s, "first", "t1", 50);
  tap(*s, "second", "t1", 50);
  s->ApplyPourBatch("", {{"second", "", L(1)}});
  s->ReconcileFromCloud({{.CIS = "first", .TapID = "t1"}, {.CIS = "second", .TapID = "t1"}});
  s->ReconcileFromCloud({{.CIS = "first", .TapID = "t1"}});  // "second" is off the tap, 1 l unconfirmed
  ASSERT_EQ(find(*s, "second")->Status, kDetached);
  s->ApplyPourBatch("", {{"", "t1", L(2)}});
  EXPECT_EQ(find(*s, "first")->PouredL, L(2));
}

TEST_F(KegsTest, ARepeatedNotificationAddsNothingAndReportsTheFigures) {
  auto s = open();
  ASSERT_TRUE(s);
  tap(*s, "keg", "t1", 50);
  const std::vector<PourInput> batch = {{"keg", "", L(10)}, {"", "t-none", L(1)}};
  EXPECT_EQ(s->ApplyPourBatch("A/1", batch)[0], (PourResult{false, false, L(40)}));
  const auto before = std::filesystem::last_write_time(file_);
  EXPECT_EQ(s->ApplyPourBatch("A/1", batch), (std::vector<PourResult>{{false, false, L(40)}, {}}));
  EXPECT_EQ(find(*s, "keg")->PouredL, L(10));
  EXPECT_EQ(std::filesystem::last_write_time(file_), before) << "a replay writes nothing";
  EXPECT_THAT(log_.with("kegs: повторное уведомление о наливе проигнорировано"), ElementsAre(HasSubstr("key=A/1")));
  // The key survives a restart.
  EXPECT_EQ(open()->ApplyPourBatch("A/1", batch)[0], (PourResult{false, false, L(40)}));
}

TEST_F(KegsTest, ABatchWithoutKeyOrChangeWritesNothing) {
  auto s = open();
  ASSERT_TRUE(s);
  s->ApplyPourBatch("", {{"", "t-none", L(1)}});
  EXPECT_FALSE(std::filesystem::exists(file_));
  s->ApplyPourBatch("B/", {});
  EXPECT_THAT(readPlain(file_), HasSubstr(R"("pourDedupKeys":["B/"])"));
}

TEST_F(KegsTest, UpsertMergesWhatIsKnown) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Upsert({.GTIN = "g"}), (Keg{.GTIN = "g"}));
  EXPECT_TRUE(s->Snapshot().empty());

  Keg first{.CIS = "k", .GTIN = "g1", .TapID = "t1", .VolumeL = L(50), .PouredL = L(5), .PermissiveReqID = "r1",
            .PermissiveReqTimestamp = "ts1"};
  Keg stored = s->Upsert(first);
  first.Status = kOnTap;
  EXPECT_EQ(stored, first);
  // Empty texts, a zero volume and a lower poured figure change nothing.
  EXPECT_EQ(s->Upsert({.CIS = "k", .PouredL = L(1)}), first);
  // Known values replace, the status too.
  EXPECT_EQ(s->Upsert({.CIS = "k", .GTIN = "g2", .TapID = "t2", .VolumeL = L(30), .PouredL = L(7),
                       .Status = std::string(kDetached), .PermissiveReqID = "r2", .PermissiveReqTimestamp = "ts2"}),
            (Keg{"k", "g2", "t2", L(30), L(7), std::string(kDetached), "r2", "ts2"}));
}

TEST_F(KegsTest, SnapshotListsTheLongestConnectedFirst) {
  auto s = open();
  ASSERT_TRUE(s);
  tap(*s, "c", "t1");
  tap(*s, "a", "t2");
  now_ -= std::chrono::seconds(1);  // "b" is tapped at the same moment as "a"
  tap(*s, "b", "t3");
  std::vector<std::string> order;
  for (const auto& k : s->Snapshot()) order.push_back(k.CIS);
  EXPECT_THAT(order, ElementsAre("c", "a", "b"));
  order.clear();
  for (const auto& k : open()->Snapshot()) order.push_back(k.CIS);
  EXPECT_THAT(order, ElementsAre("c", "a", "b")) << "the times survive a restart";
}

// The registry is kept in connection order as kegs come and go; a keg tapped while the clock
// stood earlier takes the place of its time, and a pour by tap still finds the latest keg.
TEST_F(KegsTest, ConnectionOrderHoldsWhenTheClockGoesBackAndKegsLeave) {
  auto s = open();
  ASSERT_TRUE(s);
  tap(*s, "k1", "t1", 50);
  tap(*s, "k2", "t2", 50);
  tap(*s, "k3", "t3", 50);
  now_ -= std::chrono::seconds(10);
  tap(*s, "early", "t1", 50);  // before k1, though made after it
  auto cisList = [&](const Store& st) {
    std::vector<std::string> out;
    for (const auto& k : st.Snapshot()) out.push_back(k.CIS);
    return out;
  };
  EXPECT_THAT(cisList(*s), ElementsAre("early", "k1", "k2", "k3"));
  s->ApplyPourBatch("", {{"", "t1", L(1)}});
  EXPECT_EQ(find(*s, "k1")->PouredL, L(1)) << "the keg connected last by time, not the one stored last";

  // The cloud lists k1 and k2, then only k2: k1 is detached (1 l unconfirmed), and the others
  // stay. k1 leaves once its litre is confirmed; the rest keep their order and are still found.
  s->ReconcileFromCloud({{.CIS = "k1"}, {.CIS = "k2"}});
  s->ReconcileFromCloud({{.CIS = "k2"}});
  EXPECT_THAT(cisList(*s), ElementsAre("early", "k1", "k2", "k3"));
  s->MarkPoursSynced({{"k1", L(1)}, {"nope", L(5)}});
  EXPECT_THAT(cisList(*s), ElementsAre("early", "k2", "k3"));
  now_ += std::chrono::seconds(30);
  tap(*s, "k4", "t3", 50);
  s->ApplyPourBatch("", {{"k3", "", L(2)}, {"", "t3", L(3)}, {"early", "", L(4)}});
  EXPECT_EQ(find(*s, "k3")->PouredL, L(2));
  EXPECT_EQ(find(*s, "k4")->PouredL, L(3));
  EXPECT_EQ(find(*s, "early")->PouredL, L(4));
  EXPECT_THAT(cisList(*open()), ElementsAre("early", "k2", "k3", "k4")) << "and after a restart";
}

}  // namespace
}  // namespace vorta::kegs
