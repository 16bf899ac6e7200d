/*
 * Checks how a store's state gets to disk and back: the exact JSON, its wrapping, and what happens
 * when the file is damaged, belongs to another company, cannot be read or cannot be written.
 * Changes are made through reconciliation or deductions, and the file is then read directly or by
 * opening a second store on the same path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "balance/fixture.h"

namespace vorta::balance {
namespace {

using namespace std::chrono_literals;
using testing::BalanceTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

TEST_F(BalanceTest, FileHoldsTheWholeStateInItsFixedForm) {
  auto s = seeded({{"B", 4}, {"A", 10}});
  ASSERT_TRUE(s);
  now_ += 250ms;
  ASSERT_TRUE(s->ApplyDeduction("o/c", {{"A", 2}}));
  // The lots are sorted by GTIN although B was seeded first, and their seq values keep the arrival
  // order. The deduction lowers qty to 8 but leaves cloud at 10, which the next reconciliation
  // compares with. The time drops trailing zeros, so 250 ms is written as .25.
  EXPECT_EQ(readPlain(file_),
            R"({"schema":2,"company":"company-1","seq":2,"seeded":true,)"
            R"("lots":{"A":{"qty":8,"seq":2,"cloud":10,"cloud_seen":true},"B":{"qty":4,"seq":1,"cloud":4,"cloud_seen":true}},)"
            R"("deductions":{"A":[{"qty":2,"at":"2026-12-15T10:00:00.25Z"}]},"dedup_keys":["o/c"]})");
  EXPECT_EQ(ReadFile(file_)->find("cloud_seen"), std::string::npos) << "the file is not wrapped";

  // The next start reads every part of it back.
  auto again = open();
  ASSERT_TRUE(again);
  auto a = s->Current();
  auto b = again->Current();
  EXPECT_EQ(b.Company, a.Company);
  EXPECT_EQ(b.Seq, a.Seq);
  EXPECT_EQ(b.Seeded, a.Seeded);
  EXPECT_EQ(b.Lots, a.Lots);
  EXPECT_EQ(b.Deductions, a.Deductions);
  EXPECT_EQ(b.DedupKeys.Keys(), a.DedupKeys.Keys());
}

TEST_F(BalanceTest, EmptyStoreWritesOnlyWhatIsAlwaysThere) {
  auto s = Store::New(file_, "", log_.logger(), options());
  ASSERT_FALSE(s.has_error());
  (*s)->Reconcile({}, std::nullopt);
  // The empty company, the deductions and the keys are left out altogether. Even a reconciliation
  // without rows marks the store as seeded.
  EXPECT_EQ(readPlain(file_), R"({"schema":2,"seq":0,"seeded":true,"lots":{}})");
}

TEST_F(BalanceTest, UnreadableFileIsQuarantinedAndTheStoreStartsEmpty) {
  forEachBadFile(file_,
                 {
                     {"broken JSON", R"({"schema":2,"lots":{"A":)"},
                     {"fractional quantity", R"({"lots":{"A":{"qty":1.5,"seq":1}}})"},
                     {"quantity beyond 64 bits", R"({"lots":{"A":{"qty":18446744073709551616,"seq":1}}})"},
                     {"unreadable time", R"({"lots":{},"deductions":{"A":[{"qty":1,"at":"noon"}]}})"},
                     {"wrapped on another computer", R"({"schema":2,"seq":1,"lots":{"A":{"qty":5,"seq":1}}})", true},
                 },
                 [&] {
                   // The captured log is emptied for each bad file, because the check below
                   // expects exactly one quarantine line.
                   log_.clear();
                   auto s = open();
                   ASSERT_TRUE(s);
                   EXPECT_TRUE(s->Current().Lots.empty());
                   EXPECT_THAT(log_.with("balance: повреждённый файл — переношу в карантин и начинаю заново"),
                               ElementsAre(HasSubstr("path=" + file_ + " err=")));
                 });
}

TEST_F(BalanceTest, FileOfAnotherCompanyIsReplacedAtOnce) {
  {
    auto a = open("A");
    a->Reconcile({{"G", 5}}, std::nullopt);
  }
  auto b = open("B");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Current().Lots.empty());
  // Opening alone rewrites the file, before any change is made, so the other company's lots are
  // gone from disk too. seq and seeded start over as well.
  EXPECT_EQ(readPlain(file_), R"({"schema":2,"company":"B","seq":0,"seeded":false,"lots":{}})");
  EXPECT_THAT(log_.with("balance: смена организации — сбрасываю остатки предыдущего тенанта"),
              ElementsAre(HasSubstr("old=A new=B")));
  // A store opened without a company takes the file's.
  auto anyone = open("");
  EXPECT_EQ(anyone->Current().Company, "B");
}

TEST_F(BalanceTest, ReadErrorOtherThanMissingFailsNew) {
  // A directory under the file's name exists but cannot be read as a file. New must report that
  // instead of starting empty as it does for a missing file.
  fs::create_directories(file_);
  auto s = Store::New(file_, "c", log_.logger(), options());
  ASSERT_TRUE(s.has_error());
  EXPECT_THAT(s.error().Message(), StartsWith("balance: read " + file_ + ": "));
}

TEST_F(BalanceTest, FailedWriteIsLoggedAndMemoryStaysAuthoritative) {
  auto s = seeded({{"A", 5}});
  ASSERT_TRUE(s);
  // A directory in place of the temporary file makes its opening fail; the deduction still returns
  // true and counts in memory.
  fs::create_directories(file_ + ".tmp/inner");
  EXPECT_TRUE(s->ApplyDeduction("k", {{"A", 2}}));
  EXPECT_EQ(qty(*s, "A"), 3);
  EXPECT_THAT(log_.with("balance: не удалось сохранить баланс"),
              ElementsAre(HasSubstr("err=balance: write tmp: open " + file_ + ".tmp: ")));
  // The cloud figure is still 5, so the sale of 2 stays unabsorbed and the quantity remains 3.
  // Only the second write failure, with its own message, is of interest here.
  s->Reconcile({{"A", 5}}, std::nullopt);
  EXPECT_EQ(log_.with("balance: не удалось сохранить баланс после сверки").size(), 1u);
  // Once the disk is back, the next change writes everything.
  fs::remove_all(file_ + ".tmp");
  EXPECT_TRUE(s->ApplyDeduction("k2", {{"A", 1}}));
  // The reopened store sees 5 - 2 - 1 = 2, so the write after k2 also carried the deduction whose
  // own write had failed.
  EXPECT_EQ(open()->Quantities({"A"}).at("A"), 2);
}

TEST_F(BalanceTest, SequenceNumbersAreNeverHandedOutTwice) {
  // The file's counter says 0 while lot A already has 7. New numbers must continue after the
  // highest one in use, so B gets 8; otherwise B could pass for older than A.
  writeRaw(file_, R"({"schema":2,"seq":0,"seeded":true,"lots":{"A":{"qty":1,"seq":7,"cloud_seen":true}}})");
  auto s = open();
  ASSERT_TRUE(s);
  s->Reconcile({{"A", 1}, {"B", 1}}, std::nullopt);
  EXPECT_EQ(s->Current().Lots.at("B").Seq, 8);
}

}  // namespace
}  // namespace vorta::balance
