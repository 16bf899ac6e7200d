#include "localapi/cert.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/atomic_file.h"
#include "common/another_computer.h"
#include "common/file_mode.h"
#include "platform/machine_identity.h"
#include "secrets/secrets.h"
#include "common/std_regex.h"
#include "support.h"

namespace vorta::localapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LogCapture;

constexpr const char* kGenerated = "localapi: TLS-сертификат сгенерирован (отпечаток для пиннинга на кассе)";
constexpr const char* kLoaded = "localapi: TLS-сертификат загружен (отпечаток для пиннинга на кассе)";
constexpr const char* kReplacing = "ГЕНЕРИРУЮ НОВЫЙ";

class CertTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorta-cert-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string certPath() const { return (dir_ / kCertFile).string(); }
  std::string keyPath() const { return (dir_ / kKeyFile).string(); }

  Result<TLSCert> ensure() { return EnsureCert(dir_.string(), logs.logger().get()); }

  platform::ScopedMachineIdentityForTesting here_{"this-computer"};
  fs::path dir_;
  LogCapture logs;
};

X509* parsePEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

TEST_F(CertTest, FirstStartMakesThePairAndTheNextStartLoadsIt) {
  auto first = ensure();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(logs.count(kGenerated), 1);
  EXPECT_EQ(logs.count("error"), 0) << "no error line on the ordinary first start";
  EXPECT_EQ(first->fingerprint.size(), 95u);
  EXPECT_THAT(first->fingerprint, testutil::MatchesStdRegex("([0-9A-F]{2}:){31}[0-9A-F]{2}"));
  for (const auto& p : {certPath(), keyPath()}) EXPECT_TRUE(testutil::HasMode(p, 0600));

  auto second = ensure();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(logs.count(kLoaded), 1);
  EXPECT_THAT(logs.lines().back(), HasSubstr("fingerprint=" + first->fingerprint));
}

TEST_F(CertTest, FilesHoldTheWrappedSEC1KeyAndTheSpecifiedCertificate) {
  auto made = ensure();
  ASSERT_TRUE(made);
  auto stored = ReadFile(keyPath());
  ASSERT_TRUE(stored);
  const std::string key = secrets::Unwrap(*stored);
  EXPECT_NE(key, *stored) << "the key is wrapped on disk";
  EXPECT_EQ(key, made->cert.keyDER);
  // ECPrivateKey (RFC 5915) of a P-256 key with its curve and public key: 121 bytes.
  EXPECT_EQ(key.size(), 121u);
  EXPECT_EQ(key.substr(0, 7), std::string("\x30\x77\x02\x01\x01\x04\x20", 7));

  auto pem = ReadFile(certPath());
  ASSERT_TRUE(pem);
  EXPECT_THAT(*pem, ::testing::StartsWith("-----BEGIN CERTIFICATE-----\n"));
  X509* x = parsePEM(*pem);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_check_host(x, "vorta-kolvax", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(secs, 3600);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);
  X509_free(x);
}

TEST_F(CertTest, DamagedForeignOrExpiredPairsAreReplaced) {
  struct Case {
    const char* name;
    std::function<void(CertTest&)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"key deleted", [](CertTest& t) { fs::remove(t.keyPath()); }, "чтение "},
      {"certificate garbage",
       [](CertTest& t) { std::ofstream(t.certPath(), std::ios::trunc) << "garbage"; }, "не PEM-сертификат"},
      {"PEM block of another type",
       [](CertTest& t) {
         std::ofstream(t.certPath(), std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
       },
       "не PEM-сертификат"},
      {"key wrapped on another computer",
       [](CertTest& t) {
         platform::ScopedMachineIdentityForTesting there("another-computer");
         ASSERT_TRUE(generateCert(t.certPath(), t.keyPath()));
       },
       "разбор приватного ключа"},
      {"key of another pair",
       [](CertTest& t) {
         const std::string other = (t.dir_ / "other").string();
         fs::create_directories(other);
         ASSERT_TRUE(generateCert(other + "/c.pem", other + "/k.bin"));
         // Removed first: the C++ library of the Windows build cannot copy over an existing file.
         fs::remove(t.keyPath());
         fs::copy_file(other + "/k.bin", t.keyPath());
       },
       "ключ не соответствует сертификату"},
      {"expired",
       [](CertTest& t) { ASSERT_TRUE(generateCert(t.certPath(), t.keyPath(), std::chrono::system_clock::now() - 3651 * 24h)); },
       "срок действия истёк"},
      {"certificate replaced by a directory",
       [](CertTest& t) {
         fs::remove(t.certPath());
         fs::create_directories(t.certPath() + "/inside");
       },
       "чтение "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (!testutil::kCanPlayAnotherComputer && std::string_view(tc.name) == "key wrapped on another computer") continue;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto old = generateCert(certPath(), keyPath());
    ASSERT_TRUE(old);
    tc.damage(*this);
    const int errorsBefore = logs.count(kReplacing);
    const int reasonsBefore = logs.count(tc.reason);
    auto now = ensure();
    ASSERT_TRUE(now) << now.error().Message();
    EXPECT_NE(now->fingerprint, old->fingerprint);
    EXPECT_EQ(logs.count(kReplacing), errorsBefore + 1);
    EXPECT_EQ(logs.count(tc.reason), reasonsBefore + 1);
    auto again = loadCert(certPath(), keyPath());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->fingerprint, now->fingerprint);
  }
  EXPECT_TRUE(fs::is_directory(certPath() + ".bad/inside")) << "the directory is set aside, not deleted";
}

TEST_F(CertTest, AValidCertificateIsKeptUntilItExpires) {
  auto old = generateCert(certPath(), keyPath(), std::chrono::system_clock::now() - 3649 * 24h);
  ASSERT_TRUE(old);
  auto now = ensure();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->fingerprint, old->fingerprint);
  EXPECT_EQ(logs.count(kLoaded), 1);
}

TEST_F(CertTest, APairThatCannotBeWrittenFailsWithItsCause) {
  auto r = EnsureCert((dir_ / "missing" / "dir").string(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("localapi: генерация TLS-сертификата: запись "));
}

}  // namespace
}  // namespace vorta::localapi
