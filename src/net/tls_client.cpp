#include "net/tls_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace vorta::net {

namespace ssl = boost::asio::ssl;

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// True when the directory holds OpenSSL's hashed names ("<8 hex digits>.<n>"), so roots can be
// looked up in it one at a time.
bool hasHashedRoots(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= 10 && name[8] == '.' &&
        std::all_of(name.begin(), name.begin() + 8, [](unsigned char c) { return std::isxdigit(c) != 0; })) {
      return true;
    }
  }
  return false;
}

// The system's roots. Where the system keeps them as a hashed directory (Debian's
// /etc/ssl/certs), only that directory is used: a root is then read when a chain asks for it,
// and the process does not hold the whole bundle (about 140 parsed certificates, 1.4 MB) for
// the months it runs. Without such a directory the system's bundle file is read whole.
Result<void> loadSystemRoots(ssl::context& ctx, const std::string& fileEnv, const std::string& dirEnv) {
  boost::system::error_code ec;
  const std::string dir = !dirEnv.empty() ? dirEnv : X509_get_default_cert_dir();
  if (!fileEnv.empty()) {
    ctx.load_verify_file(fileEnv, ec);
    if (ec) return Error::New("tls: load trusted roots from \"" + fileEnv + "\": " + ec.message());
    if (!dirEnv.empty()) ctx.add_verify_path(dirEnv, ec);
    if (ec) return Error::New("tls: use trusted roots in \"" + dirEnv + "\": " + ec.message());
    return {};
  }
  if (hasHashedRoots(dir)) {
    ctx.add_verify_path(dir, ec);
    if (ec) return Error::New("tls: use trusted roots in \"" + dir + "\": " + ec.message());
    return {};
  }
  ctx.set_default_verify_paths(ec);
  if (ec) return Error::New("tls: load the system roots: " + ec.message());
  return {};
}

Result<std::shared_ptr<ssl::context>> newContext(const std::string& caFile, const std::string& fileEnv,
                                                 const std::string& caDir) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  if (caFile.empty()) {
    if (auto loaded = loadSystemRoots(*ctx, fileEnv, caDir); !loaded) return loaded.error();
  } else {
    ctx->load_verify_file(caFile, ec);
    if (ec) return Error::New("tls: load trusted roots from \"" + caFile + "\": " + ec.message());
    if (!caDir.empty()) {
      ctx->add_verify_path(caDir, ec);
      if (ec) return Error::New("tls: use trusted roots in \"" + caDir + "\": " + ec.message());
    }
  }
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> SharedClientTlsContext(const std::string& caFile) {
  // The key is what the context was loaded from: the explicit file, or the variables that
  // OpenSSL's defaults read.
  using Key = std::tuple<std::string, std::string, std::string>;
  static std::mutex mu;
  static std::map<Key, std::shared_ptr<ssl::context>> contexts;
  Key key{caFile, caFile.empty() ? envValue("SSL_CERT_FILE") : std::string(), envValue("SSL_CERT_DIR")};
  std::lock_guard lk(mu);
  if (auto it = contexts.find(key); it != contexts.end()) return it->second;
  auto ctx = newContext(caFile, std::get<1>(key), std::get<2>(key));
  if (!ctx) return ctx.error();
  contexts.emplace(key, *ctx);
  return *ctx;
}

void PrepareTlsClient(SSL* native, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  boost::system::error_code notIP;
  boost::asio::ip::make_address(host, notIP);
  if (!notIP) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
}

Error TlsHandshakeError(SSL* native, const boost::system::error_code& ec) {
  long verify = SSL_get_verify_result(native);
  if (verify != X509_V_OK) {
    return Error::New(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
  }
  return Error::New("tls handshake: " + ec.message());
}

}  // namespace vorta::net
