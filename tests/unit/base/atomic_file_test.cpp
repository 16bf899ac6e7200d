/*
 * Exercises writing a file through a temporary sibling that is renamed over the target, together
 * with the matching read helpers. Each test works in its own directory and checks both the result
 * and what is left on disk. A failure names the step that broke, and its path depends on that
 * step.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "base/atomic_file.h"
#include "common/file_mode.h"

namespace vorta {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests running in parallel apart.
    dir_ = fs::temp_directory_path() / ("vorta-atomic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of a run that ended before TearDown would otherwise be seen by the test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesContentAndSetsMode) {
  std::string path = (dir_ / "f.yaml").string();
  ASSERT_TRUE(WriteFileAtomic(path, "old").has_value());
  // The second write must replace the first one's content and also apply the requested mode to a
  // file that already exists.
  ASSERT_TRUE(WriteFileAtomic(path, "new content", {.perms = 0600}).has_value());
  auto back = ReadFile(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "new content");
  EXPECT_TRUE(testutil::HasMode(path, 0600));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(AtomicFileTest, FailedRenameKeepsOldFileAndRemovesTemporary) {
  // A directory in the way of the final name makes every rename fail.
  std::string path = (dir_ / "target").string();
  fs::create_directories(dir_ / "target" / "inner");
  // The short pause keeps the three attempts quick, since each of them is bound to fail.
  auto r = WriteFileAtomic(path, "data", {.renameAttempts = 3, .renamePause = std::chrono::milliseconds(1)});
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().step, AtomicWriteFailure::Step::Rename);
  EXPECT_EQ(r.error().path, path);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(AtomicFileTest, UnopenableTemporaryIsAWriteFailure) {
  std::string path = (dir_ / "missing-dir" / "f").string();
  auto r = WriteFileAtomic(path, "data");
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().step, AtomicWriteFailure::Step::Write);
  // A write failure names the temporary file, while a rename failure names the target.
  EXPECT_EQ(r.error().path, path + ".tmp");
}

// A reader never stands in the way of a store's rename or delete of the same file, on Windows too.
TEST_F(AtomicFileTest, AFileBeingReadCanBeReplacedAndDeleted) {
  const std::string path = (dir_ / "entry.json").string();
  const std::string done = (dir_ / "entry.done").string();
  ASSERT_FALSE(WriteFileAtomic(path, "body").has_error());
  const int fd = OpenForReading(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(RenameReplacing(path, done), 0);
  char buf[8] = {};
  // The descriptor follows the file and not its name, so the 4 bytes are readable after the
  // rename.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "body");
  EXPECT_TRUE(fs::remove(done));
  ::close(fd);
  // Checked after the close, because on Windows a deleted file's name can remain until its last
  // handle is closed.
  EXPECT_FALSE(fs::exists(done));

  EXPECT_EQ(OpenForReading((dir_ / "missing").string()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(AtomicFileTest, ReadMissingFileCarriesSystemText) {
  auto r = ReadFile((dir_ / "nope").string());
  ASSERT_TRUE(r.has_error());
  // The search is case-sensitive, so the system text must appear in lower case.
  EXPECT_NE(r.error().Message().find("no such file or directory"), std::string::npos)
      << r.error().Message();
}

}  // namespace
}  // namespace vorta
