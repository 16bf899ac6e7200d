#pragma once
// A fresh temporary directory for a store file, a clock the test moves, and a fixed machine
// identity (so that wrapped files read the same on every host; "another
// computer" is a second identity).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/atomic_file.h"
#include "base/timefmt.h"
#include "platform/machine_identity.h"
#include "secrets/secrets.h"

namespace vorta::testing {

inline constexpr const char* kThisComputer = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kOtherComputer = "fedcba9876543210fedcba9876543210";

class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("vorta-store-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    now_ = *ParseRFC3339("2026-12-15T10:00:00Z");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  std::string path(const std::string& name) const { return (root_ / name).string(); }
  std::function<SysTime()> clock() {
    return [this] { return now_; };
  }

  // The file's content unwrapped, or "<missing>".
  std::string readPlain(const std::string& p) {
    auto raw = ReadFile(p);
    if (raw.has_error()) return "<missing>";
    return secrets::Unwrap(*raw);
  }
  void writeRaw(const std::string& p, const std::string& content) {
    ASSERT_FALSE(WriteFileAtomic(p, content).has_error());
  }
  // content wrapped on the other computer.
  void writeForeign(const std::string& p, const std::string& content) {
    platform::ScopedMachineIdentityForTesting there(kOtherComputer);
    auto wrapped = secrets::Wrap(content);
    ASSERT_FALSE(wrapped.has_error());
    writeRaw(p, *wrapped);
  }

  // A store file that must not be read: damaged, or written on another computer.
  struct BadFile {
    const char* name;
    std::string content;
    bool foreign = false;  // content wrapped on the other computer
  };
  // For each bad file in turn: writes it at p, runs open (which opens the store and checks that it
  // started empty), then checks that the file was moved aside, byte for byte, to p + ".bad".
  void forEachBadFile(const std::string& p, const std::vector<BadFile>& files, const std::function<void()>& open) {
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
#if defined(_WIN32)
      // "Another computer" is played by swapping the machine identity of the Linux protection;
      // DPAPI has no such identity (and Wine's is the same for every prefix).
      if (f.foreign) continue;
#endif
      std::filesystem::remove(p);
      std::filesystem::remove(p + ".bad");
      std::filesystem::create_directories(std::filesystem::path(p).parent_path());
      if (f.foreign) {
        writeForeign(p, f.content);
      } else {
        writeRaw(p, f.content);
      }
      const std::string before = *ReadFile(p);
      open();
      EXPECT_FALSE(std::filesystem::exists(p));
      EXPECT_EQ(*ReadFile(p + ".bad"), before);
    }
  }

  platform::ScopedMachineIdentityForTesting here_{kThisComputer};
  std::filesystem::path root_;
  SysTime now_;
};

}  // namespace vorta::testing
