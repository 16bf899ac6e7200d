// HTTPS through HttpClient: the server's certificate must chain to a trusted root, which tests
// supply through the caFile option, the SSL_CERT_FILE variable or a hashed directory named by
// SSL_CERT_DIR (the way the system's roots are found where the system keeps such a directory).

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "net/http_client.h"
#include "common/test_sockets.h"
#include "common/test_env.h"

namespace vorta::net {
namespace {

// A self-signed certificate for localhost and 127.0.0.1, and a server that answers every TLS
// connection with "200 ok".
class TlsServer {
 public:
  // Builds the certificate, its PEM file, the TLS context and the listening socket in that order,
  // and starts the thread last because loop() uses the context and the socket. Clients can connect
  // as soon as the constructor returns.
  TlsServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Starting a minute in the past keeps a small clock difference from making the certificate not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vorta test"), -1, -1, 0);
    // Issuer and subject are the same name, and the key that signs below is the certificate's own,
    // which makes it self-signed.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert_, ext, -1);
      // X509_add_ext stored a copy, so this one is still ours to free.
      X509_EXTENSION_free(ext);
    }
    // Signing comes after the last change, as the signature covers all fields and extensions.
    X509_sign(cert_, key_, EVP_sha256());

    // The process id keeps test processes that run at the same time from overwriting each other's
    // file.
    caFile_ = (std::filesystem::temp_directory_path() /
               ("vorta-tls-test-" + std::to_string(::getpid()) + ".pem"))
                  .string();
    FILE* f = std::fopen(caFile_.c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    fd_ = testsock::Socket(AF_INET, SOCK_STREAM);
    // The port stays zero, so bind picks a free one and getsockname reads it back for URL().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }

  ~TlsServer() {
    // The thread must have ended before the socket and the context it uses are released.
    stop_.Wake();
    thread_.join();
    testsock::Close(fd_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
    std::filesystem::remove(caFile_);
  }

  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/ping"; }
  const std::string& CAFile() const { return caFile_; }

 private:
  // Serves one connection at a time until stop_ is woken. A failed accept or handshake ends that
  // connection's turn, not the loop.
  void loop() {
    for (;;) {
      pollfd p[2] = {{static_cast<decltype(pollfd::fd)>(fd_), POLLIN, 0},
                     {static_cast<decltype(pollfd::fd)>(stop_.fd()), POLLIN, 0}};
      // No timeout is needed, since the waker interrupts the wait. It is checked before accepting,
      // so a stop wins over a waiting client.
      if (testsock::Poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
      int c = testsock::Accept(fd_);
      if (c < 0) continue;
#if defined(_WIN32)
      // Windows takes this option as a count of milliseconds, other systems as a timeval.
      DWORD tv = 2000;  // milliseconds
#else
      timeval tv{2, 0};
#endif
      // A client that connects and stays silent would otherwise hold the loop, and with it the
      // destructor's join, for as long as it likes.
      testsock::SetOpt(c, SOL_SOCKET, SO_RCVTIMEO, tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that rejects the certificate breaks off the handshake; the connection is then
      // closed without an answer.
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      // SSL_set_fd leaves the socket in the caller's hands, so SSL_free does not close it and
      // Close follows.
      SSL_free(ssl);
      testsock::Close(c);
    }
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  std::string caFile_;
  int fd_ = -1;
  testsock::Waker stop_;
  int port_ = 0;
  std::thread thread_;
};

// Sets or removes environment variables for one scope and puts the old values back after.
class EnvOverride {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied before the change, which may invalidate the pointer from getenv. An
    // empty optional records that the variable was not set.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      testutil::SetEnv(name, value);
    } else {
      testutil::UnsetEnv(name);
    }
  }
  ~EnvOverride() {
    // Goes backwards so that a name set twice ends with its first value: starting at 1 and set to
    // 2, then 3, it is put back to 2 and then 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        testutil::SetEnv(it->first.c_str(), it->second->c_str());
      } else {
        testutil::UnsetEnv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClientTLS, TrustComesFromCaFileOrSSLCertFile) {
  TlsServer srv;
  // A directory of roots under OpenSSL's hashed names, holding the test certificate.
  const auto hashedDir = std::filesystem::temp_directory_path() / ("vorta-tls-roots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(hashedDir);
  {
    FILE* f = std::fopen(srv.CAFile().c_str(), "r");
    X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    char name[16];
    // OpenSSL looks a root up by its subject hash, eight hex digits, with a numeric suffix that
    // tells apart certificates of equal hash; .0 is the first.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    std::filesystem::copy_file(srv.CAFile(), hashedDir / name);
  }
  enum class Trust { Option, EnvVar, HashedDir, SystemOnly };
  for (Trust trust : {Trust::Option, Trust::EnvVar, Trust::HashedDir, Trust::SystemOnly}) {
    SCOPED_TRACE(static_cast<int>(trust));
    EnvOverride env;
    const std::string hashedDirText = hashedDir.string();
    // Both variables are set or removed in every round, so values from the surrounding environment
    // cannot decide the result and just the source under test offers the certificate.
    env.Set("SSL_CERT_DIR", trust == Trust::HashedDir ? hashedDirText.c_str() : nullptr);
    env.Set("SSL_CERT_FILE", trust == Trust::EnvVar ? srv.CAFile().c_str() : nullptr);
    HttpClientOptions opts;
    opts.timeout = std::chrono::seconds(5);
    if (trust == Trust::Option) opts.caFile = srv.CAFile();
    HttpClient c(opts);
    HttpRequest req;
    req.url = srv.URL();
    auto r = c.Do(Context::Background(), req);
    if (trust == Trust::SystemOnly) {
      // The test certificate is not among the system roots: the handshake must fail.
      ASSERT_FALSE(r);
      // The request sets no method, so the GET in the message is the default.
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith("GET " + srv.URL() + ": "));
      EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("certificate"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  }
  std::filesystem::remove_all(hashedDir);
}

}  // namespace
}  // namespace vorta::net
