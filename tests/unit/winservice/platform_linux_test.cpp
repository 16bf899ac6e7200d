// Linux only: without Windows services every operation answers ErrWindowsOnly (the Windows
// build drives NSSM instead).
#include <gtest/gtest.h>

#include <filesystem>

#include "winservice/manager.h"
#include "winservice/status.h"

namespace vorta::winservice {
namespace {

namespace fs = std::filesystem;

TEST(PlatformManagerTest, EveryOperationIsWindowsOnlyHere) {
  Manager& m = PlatformManager();
  EXPECT_TRUE(Is(m.Install("", "").error(), ErrWindowsOnly));
  EXPECT_TRUE(Is(m.Uninstall().error(), ErrWindowsOnly));
  EXPECT_TRUE(Is(m.Start().error(), ErrWindowsOnly));
  EXPECT_TRUE(Is(m.Stop().error(), ErrWindowsOnly));
  EXPECT_TRUE(Is(m.CurrentStatus().error(), ErrWindowsOnly));
  EXPECT_EQ(ErrWindowsOnly.Message(), "Windows-only operation");
  // Nothing was written beside the executable.
  auto self = fs::read_symlink("/proc/self/exe");
  EXPECT_FALSE(fs::exists(self.parent_path() / "nssm.exe"));
  EXPECT_EQ(m.LogPath(), (self.parent_path() / "agent.log").string());
}

}  // namespace
}  // namespace vorta::winservice
