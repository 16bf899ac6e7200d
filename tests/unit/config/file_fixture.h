/*
 * Gives each test an empty temporary directory, the path of one YAML file in it and a fixed
 * machine identity, so that what Save wraps Load can unwrap in the same test. withSecrets builds a
 * record full of recognisable texts, and kSecretValues repeats them for tests that search a saved
 * file for leaks; the two must change together.
 */
#pragma once
// The configuration file tests' fixture: a fresh directory and a fixed "computer".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "base/atomic_file.h"
#include "common/test_env.h"
#include "config/internal.h"
#include "platform/machine_identity.h"

namespace vorta::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kThisComputer = "11111111111111111111111111111111";
constexpr const char* kOtherComputer = "22222222222222222222222222222222";

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::UnsetEnv("VORTA_EGAIS_ACTIVATION_URL");
    // The process id and the test's name keep test processes that run side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("vorta-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "vorta-egais.yaml").string();
  }
  void TearDown() override {
    // A test may have taken write access away from the directory, and remove_all would then fail.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  void writeFile(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string readFile() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  platform::ScopedMachineIdentityForTesting here_{kThisComputer};
  fs::path dir_;
  std::string path_;
};

Config withSecrets() {
  Config c;
  c.session = {"session-token-1", "conn-1", "comp-1", "030000123456", "2026-01-02T03:04:05Z"};
  c.chestnyznak.enabled = true;
  c.chestnyznak.inn = "7701234567";
  c.chestnyznak.bearer = "bearer-secret";
  c.chestnyznak.relay_key = "relay-secret";
  c.chestnyznak.cert_tk = "certtk-secret";
  c.cloud_chz.auth_secret = "auth-secret";
  c.lmchz.username = "кассир-логин";
  c.lmchz.password = "пароль-секрет";
  c.local_api.shared_secret = "shared-secret";
  // Load fills in defaults too, so without this a loaded record would not equal this one.
  applyDefaults(c);
  return c;
}

const char* const kSecretValues[] = {"session-token-1", "bearer-secret", "relay-secret",
                                     "certtk-secret",   "auth-secret",   "кассир-логин",
                                     "пароль-секрет",   "shared-secret"};

}  // namespace
}  // namespace vorta::config
