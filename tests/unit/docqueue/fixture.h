#pragma once
// A store in a fresh temporary directory, with a clock and a report sink the test controls.

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/atomic_file.h"
#include "docqueue/store.h"

namespace vorta::docqueue {

namespace fs = std::filesystem;

namespace testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(_WIN32)
    ::umask(022);
#endif
    root_ = fs::temp_directory_path() /
            ("vorta-docqueue-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = (root_ / "store").string();
    now_ = std::chrono::system_clock::now();
#if defined(_WIN32)
    // The C++ library sets file times on Windows in whole seconds: a time set from now_ must come
    // back as it was.
    now_ = std::chrono::floor<std::chrono::seconds>(now_);
#endif
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  StoreOptions options() {
    StoreOptions o;
    o.now = [this] { return now_; };
    o.renamePause = std::chrono::milliseconds(1);
    o.sync = sync_;
    o.reportLine = [this](std::string_view line) { reports_.emplace_back(line); };
    return o;
  }

  std::shared_ptr<Store> open() {
    auto s = NewStore(dir_, options());
    EXPECT_FALSE(s.has_error()) << (s.has_error() ? s.error().Message() : "");
    return s.has_error() ? nullptr : *s;
  }

  // Puts a small entry; fetchedAt defaults to a fixed time.
  Result<void> put(Store& s, const std::string& type, const std::string& id, const std::string& body = "body",
                   const std::string& fetchedAt = "2026-01-02T10:00:00Z") {
    return s.Put(type, id, 200, {}, body, "", fetchedAt);
  }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  void writeRaw(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    auto w = WriteFileAtomic(path(rel), content, {.perms = 0644});
    ASSERT_FALSE(w.has_error());
  }

  std::string readRaw(const std::string& rel) {
    auto r = ReadFile(path(rel));
    return r.has_error() ? "<" + r.error().Message() + ">" : *r;
  }

  // Sets a file's modification time to now_ minus age.
  void setAge(const std::string& rel, std::chrono::seconds age) {
    auto when = now_ - age;
#if defined(_WIN32)
    std::error_code ec;
    fs::last_write_time(path(rel), std::chrono::file_clock::from_sys(when), ec);
    ASSERT_FALSE(ec) << ec.message();
#else
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
#endif
  }

  fs::path root_;
  std::string dir_;
  std::chrono::system_clock::time_point now_;
  std::vector<std::string> reports_;
  bool sync_ = false;  // flushing to disk changes nothing a test can see, only its speed
};

}  // namespace testing
}  // namespace vorta::docqueue
