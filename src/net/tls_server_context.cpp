/*
 * Builds the HTTPS listener's context in order: protocol settings, the DER certificate, its key,
 * then a check that the two match. The first checked step that fails ends the build, and sslError
 * adds OpenSSL's queued reason to the name of that step.
 */
#include "net/tls_server_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vorta::net {

namespace {

// Idle TLS connections hold no read and write buffers; the session cache stays small.
constexpr long kSessionCacheSize = 256;

// Reports the oldest error in this thread's OpenSSL queue and empties the queue, so a later
// failure cannot pick up a stale entry. With nothing queued, the text is just what.
Error sslError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char text[256] = {0};
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  return Error::New(std::string(what) + (e != 0 ? std::string(": ") + text : std::string()));
}

}  // namespace

Result<boost::asio::ssl::context> NewTLSServerContext(const ServerCertificate& cert) {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
  SSL_CTX* c = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) return sslError("minimum version");
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_sess_set_cache_size(c, kSessionCacheSize);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);

  // d2i_X509 moves the pointer it is given past the parsed bytes, hence the separate p.
  const auto* p = reinterpret_cast<const unsigned char*>(cert.certDER.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.certDER.size()));
  if (x == nullptr) return sslError("certificate");
  const int usedCert = SSL_CTX_use_certificate(c, x);
  // The context holds its own reference by now, so this one is dropped on success and failure
  // alike.
  X509_free(x);
  if (usedCert != 1) return sslError("certificate");

  p = reinterpret_cast<const unsigned char*>(cert.keyDER.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(cert.keyDER.size()));
  if (key == nullptr) return sslError("private key");
  const int usedKey = SSL_CTX_use_PrivateKey(c, key);
  EVP_PKEY_free(key);
  if (usedKey != 1) return sslError("private key");
  if (SSL_CTX_check_private_key(c) != 1) return sslError("private key does not match the certificate");
  return ctx;
}

}  // namespace vorta::net
