// Windows: the rename over the target is MoveFileExW with retries, for a target that another
// program (typically an antivirus scanner) holds open for a moment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "base/wide.h"

namespace vorta {
namespace {

namespace fs = std::filesystem;

class AtomicFileWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorta-atomic-win-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "store.json").string();
    ASSERT_TRUE(WriteFileAtomic(path_, "old").has_value());
  }
  void TearDown() override {
    release();
    fs::remove_all(dir_);
  }
  // Opens the target the way a scanner does: reading, without letting anyone delete or replace it.
  void hold() {
    held_ = ::CreateFileW(Widen(path_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held_, INVALID_HANDLE_VALUE);
  }
  void release() {
    if (held_ != INVALID_HANDLE_VALUE) ::CloseHandle(held_);
    held_ = INVALID_HANDLE_VALUE;
  }
  fs::path dir_;
  std::string path_;
  HANDLE held_ = INVALID_HANDLE_VALUE;
};

TEST_F(AtomicFileWindowsTest, ReplacesAnExistingFile) {
  ASSERT_TRUE(WriteFileAtomic(path_, "new\ncontent\n").has_value());
  auto back = ReadFile(path_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "new\ncontent\n");  // binary: no line-end translation
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(AtomicFileWindowsTest, ATargetHeldOpenIsReplacedOnALaterAttempt) {
  hold();
  std::vector<std::chrono::milliseconds> pauses;
  AtomicWriteOptions opts{.renameAttempts = 3, .renamePause = std::chrono::milliseconds(100)};
  opts.pause = [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    release();  // the scanner lets go while the writer waits
  };
  auto r = WriteFileAtomic(path_, "new", opts);
  ASSERT_TRUE(r.has_value()) << r.error().cause.Message();
  ASSERT_EQ(pauses.size(), 1u) << "the first attempt should have met the held file";
  EXPECT_EQ(pauses[0], std::chrono::milliseconds(100));
  EXPECT_EQ(*ReadFile(path_), "new");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(AtomicFileWindowsTest, ATargetHeldThroughEveryAttemptFailsAndKeepsTheOldFile) {
  hold();
  int pauses = 0;
  AtomicWriteOptions opts{.renameAttempts = 3, .renamePause = std::chrono::milliseconds(100)};
  opts.pause = [&](std::chrono::milliseconds) { ++pauses; };
  auto r = WriteFileAtomic(path_, "new", opts);
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().step, AtomicWriteFailure::Step::Rename);
  EXPECT_THAT(r.error().cause.Message(), ::testing::StartsWith("rename " + path_ + ".tmp " + path_ + ": "));
  EXPECT_EQ(pauses, 2);  // between the three attempts, none after the last
  release();
  EXPECT_EQ(*ReadFile(path_), "old");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(AtomicFileWindowsTest, RenameReplacingMapsErrors) {
  EXPECT_EQ(RenameReplacing((dir_ / "missing").string(), path_), ENOENT);
  hold();
  const std::string other = (dir_ / "other").string();
  ASSERT_TRUE(WriteFileAtomic(other, "x").has_value());
  EXPECT_EQ(RenameReplacing(other, path_), EACCES);
}

}  // namespace
}  // namespace vorta
