/*
 * Checks how the machine identity is read from a list of candidate files and how a test can
 * replace it for a while. The first half writes small files to a temporary directory and passes
 * their paths to machineIdentityFrom; the second nests scoped overrides and watches
 * MachineIdentity follow them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "platform/machine_identity.h"

namespace vorta::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class MachineIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorta-mid-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes a file and returns its path. The temporary stream closes at the end of its statement,
  // so the content is on disk before the path is used.
  std::string file(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p) << content;
    return p.string();
  }
  fs::path dir_;
};

// A missing file lets the search move on, but a file that can be read settles it: blank comes
// before second here, and its empty trimmed text is an error, not a reason to try "def456".
TEST_F(MachineIdentityTest, SourcesInOrder) {
  std::string missing = (dir_ / "missing").string();
  std::string first = file("first", "  abc123\n");
  std::string second = file("second", "def456\n");
  std::string blank = file("blank", " \n");

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string want;
    // Empty means the case must succeed with want.
    std::string errorPart;
  };
  const Case cases[] = {
      {"first readable wins, trimmed", {first, second}, "abc123", ""},
      {"falls back when first missing", {missing, second}, "def456", ""},
      {"empty identity fails", {blank, second}, "", "is empty"},
      {"nothing readable", {missing}, "", "no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = machineIdentityFrom(c.paths);
    if (c.errorPart.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_TRUE(r.has_error());
      EXPECT_THAT(r.error().Message(), HasSubstr(c.errorPart));
    }
  }
}

// Each override hides the one outside it and puts it back when its scope ends, so the values run
// aaa, bbb, aaa and then the host's own.
TEST(ScopedMachineIdentity, NestsAndRestores) {
  auto real = MachineIdentity();
  {
    ScopedMachineIdentityForTesting a("aaa");
    EXPECT_EQ(*MachineIdentity(), "aaa");
    {
      ScopedMachineIdentityForTesting b("bbb");
      EXPECT_EQ(*MachineIdentity(), "bbb");
    }
    EXPECT_EQ(*MachineIdentity(), "aaa");
  }
  auto after = MachineIdentity();
  // The host may have no readable identity, so success or failure is compared first and the values
  // only if there are any.
  EXPECT_EQ(real.has_value(), after.has_value());
  if (real.has_value()) {
    EXPECT_EQ(*real, *after);
  }
}

}  // namespace
}  // namespace vorta::platform
