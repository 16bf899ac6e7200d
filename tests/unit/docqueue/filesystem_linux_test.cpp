// Linux only: files and directories closed by their mode bits (Windows has no mode bits; its
// read-only attribute neither stops new files in a directory nor reading), and a file name with
// a line break in it (Windows names cannot hold one).
#include <gtest/gtest.h>

#include <unistd.h>

#include "docqueue/fixture.h"

namespace vorta::docqueue {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, ReadOnlyDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "a read-only mode does not stop root";
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(put(*s, "T", "first").has_error());
  fs::permissions(path("T"), fs::perms::owner_read | fs::perms::owner_exec);
  auto r = put(*s, "T", "second");
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().Message(),
            "docqueue: open tmp: open " + path("T/second.json.tmp") + ": permission denied");
  EXPECT_EQ(s->Stats().undelivered, 2);
  fs::permissions(path("T"), fs::perms::owner_all);
  s->FlushMemRetry();
  EXPECT_TRUE(fs::exists(path("T/second.json")));
}

TEST_F(StoreTest, UnreadableEntryIsKeptNotDeleted) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root from reading";
  writeRaw("T/locked.json", R"({"doc_type":"T","doc_id":"locked"})");
  fs::permissions(path("T/locked.json"), fs::perms::none);
  ASSERT_TRUE(open());
  EXPECT_TRUE(fs::exists(path("T/locked.json")));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], "[DOCQUEUE] unreadable cache file " + path("T/locked.json") +
                             " (permission denied) — keeping\n");
}

// A file name with a line break in it cannot break the report into two lines.
TEST_F(StoreTest, ReportsStayOneLine) {
  writeRaw("T/a\nb.json", "");
  ASSERT_TRUE(open());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], "[DOCQUEUE] corrupt cache file " + path("T/a\\nb.json") + " (empty file) — deleting\n");
}

}  // namespace
}  // namespace vorta::docqueue
