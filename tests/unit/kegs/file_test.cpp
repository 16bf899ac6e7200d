/*
 * Pins down what the keg registry leaves on disk and how it copes when the disk fails it: exact
 * text, damaged files, read errors, failed writes and extreme volumes. A store reads its file when
 * it is created, so bad content is planted before opening. Two tests open a second store on the
 * same path to compare disk with memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "kegs/fixture.h"

namespace vorta::kegs {
namespace {

using namespace std::chrono_literals;
using testing::KegsTest;
using testing::L;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

TEST_F(KegsTest, FileHoldsTheRegistryInItsFixedForm) {
  auto s = open();
  ASSERT_TRUE(s);
  now_ += 1500ms;
  s->Upsert({.CIS = "k1", .GTIN = "g", .TapID = "t1", .VolumeL = L(50), .Status = std::string(kOnTap),
             .PermissiveReqID = "r", .PermissiveReqTimestamp = "ts"});
  s->ApplyPourBatch("o/c", {{"k1", "", L(0.33)}});
  // The cloud confirms 0.3 of 0.33 l, so the file needs both figures; what stays pending is the
  // whole 0.33 l total, not the 0.03 l difference.
  s->ReconcileFromCloud({{.CIS = "k1", .PouredL = L(0.3)}});
  EXPECT_EQ(readPlain(file_),
            R"({"schema":1,"kegs":{"k1":{"cis":"k1","gtin":"g","tapId":"t1","volumeL":50,"pouredL":0.33,)"
            R"("status":"on_tap","permissiveReqId":"r","permissiveReqTimestamp":"ts","syncedPouredL":0.3,)"
            R"("cloudSeen":true,"tappedAt":"2026-12-15T10:00:01.5Z"}},"pourDedupKeys":["o/c"]})");
  EXPECT_EQ(ReadFile(file_)->find("tappedAt"), std::string::npos) << "the file is not wrapped";

  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Snapshot(), s->Snapshot());
  EXPECT_EQ(again->PendingPours(), (std::vector<PourRow>{{"k1", L(0.33)}}));
  // The saved key makes this a repeat, so its litre is not added: 50 - 0.33 leaves 49.67.
  EXPECT_EQ(again->ApplyPourBatch("o/c", {{"k1", "", L(1)}})[0].RemainingL, L(49.67));
}

TEST_F(KegsTest, UnreadableFileIsQuarantinedAndTheRegistryStartsEmpty) {
  // The last row is valid JSON; its extra flag makes only the wrapping unreadable.
  forEachBadFile(file_,
                 {
                     {"broken JSON", R"({"schema":1,"kegs":{)"},
                     {"kegs not an object", R"({"schema":1,"kegs":[]})"},
                     {"litres as text", R"({"kegs":{"k":{"cis":"k","pouredL":"5"}}})"},
                     {"unreadable time", R"({"kegs":{"k":{"cis":"k","tappedAt":"today"}}})"},
                     {"wrapped on another computer", R"({"schema":1,"kegs":{"k":{"cis":"k"}}})", true},
                 },
                 [&] {
                   log_.clear();
                   auto s = open();
                   ASSERT_TRUE(s);
                   EXPECT_TRUE(s->Snapshot().empty());
                   EXPECT_THAT(log_.with("kegs: повреждённый файл — переношу в карантин и начинаю заново"),
                               ElementsAre(HasSubstr("path=" + file_ + " err=")));
                 });
}

TEST_F(KegsTest, ReadErrorOtherThanMissingFailsNew) {
  // A directory at the file's path makes the read fail although something exists there, so New
  // reports an error instead of starting empty.
  fs::create_directories(file_);
  auto s = Store::New(file_, log_.logger(), options());
  ASSERT_TRUE(s.has_error());
  EXPECT_THAT(s.error().Message(), StartsWith("kegs: read " + file_ + ": "));
}

TEST_F(KegsTest, FailedWriteIsLoggedAndMemoryStaysAuthoritative) {
  auto s = open();
  ASSERT_TRUE(s);
  // A non-empty directory under the temporary name blocks each save; the tap and the pour log one
  // failure each.
  fs::create_directories(file_ + ".tmp/x");
  tap(*s, "k", "t1", 50);
  EXPECT_EQ(s->ApplyPourBatch("", {{"k", "", L(5)}})[0].RemainingL, L(45));
  EXPECT_EQ(log_.with("kegs: не удалось сохранить реестр кег").size(), 2u);
  fs::remove_all(file_ + ".tmp");
  // Confirms nothing, yet it saves the changes the failed writes left behind.
  s->MarkPoursSynced({});
  EXPECT_EQ(open()->Snapshot(), s->Snapshot());
}

TEST_F(KegsTest, VolumesOutOfRangeAreHeldAtTheRangesEnd) {
  writeRaw(file_, R"({"kegs":{"k":{"cis":"k","volumeL":1e300,"pouredL":-1e300,"tappedAt":"2026-01-01T00:00:00Z"}}})");
  auto s = open();
  ASSERT_TRUE(s);
  auto k = s->Snapshot().at(0);
  EXPECT_EQ(k.VolumeL.Micro(), Litres::kMaxMicro);
  EXPECT_EQ(k.PouredL.Micro(), -Litres::kMaxMicro);
  // Pours add up to the end of the range, not round it.
  for (int i = 0; i < 3; ++i) s->ApplyPourBatch("", {{"k", "", *Litres::FromNumber(1e9)}});
  // Starting from -1e9 l, the pours reach 0, then 1e9, and the third is held there.
  EXPECT_EQ(s->Snapshot().at(0).PouredL.Micro(), Litres::kMaxMicro);
}

}  // namespace
}  // namespace vorta::kegs
