// A new key pair and self-signed certificate for the HTTPS listener.

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include "localapi/cert.h"
#include "localapi/cert_ssl.h"
#include "secrets/secrets.h"

namespace vorta::localapi {

namespace {

// Repeated as a DNS name in kExtensions, because current TLS clients match the host against the
// alternative names, not the CN.
constexpr const char* kCommonName = "vorta-kolvax";
// A till whose clock runs up to an hour behind still finds a new certificate valid.
constexpr long kBackdate = 3600;         // seconds before now
constexpr int kValidityDays = 3650;
constexpr unsigned kFilePerms = 0600;

// The extensions of a server certificate for this computer only.
constexpr std::pair<int, const char*> kExtensions[] = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_subject_alt_name, "DNS:vorta-kolvax,DNS:localhost,IP:127.0.0.1"},
};

// Fills in the certificate and signs it with its own key. The signature covers every other field,
// so anything added must be set before X509_sign.
Result<ssl::Ptr<X509>> buildCertificate(EVP_PKEY* key, SysTime now) {
  ssl::Ptr<X509> x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return Error::Wrap("создание сертификата", ssl::LastError());

  ssl::Ptr<BIGNUM> serial(BN_new());
  // BN_to_ASN1_INTEGER writes into the serial number that x already owns, so there is no result to
  // free.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return Error::Wrap("серийный номер", ssl::LastError());
  }

  // This name belongs to x and must not be freed. Copying it as the issuer below, once the CN is
  // in, makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(x.get());
  const time_t t = std::chrono::system_clock::to_time_t(now);
  // ASN1_TIME_adj takes days, then seconds: the start is 0 days and -3600 s from t, the end 3650
  // days after it. The chain stops at the first failure, so LastError describes that step.
  const bool ok =
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(x.get(), name) == 1 &&
      ASN1_TIME_adj(X509_getm_notBefore(x.get()), t, 0, -kBackdate) != nullptr &&
      ASN1_TIME_adj(X509_getm_notAfter(x.get()), t, kValidityDays, 0) != nullptr &&
      X509_set_pubkey(x.get(), key) == 1;
  if (!ok) return Error::Wrap("создание сертификата", ssl::LastError());

  X509V3_CTX v3;
  // Issuer and subject are the same certificate. No configuration database is given, so the values
  // in kExtensions must be complete in themselves.
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : kExtensions) {
    ssl::Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    // X509_add_ext stores a copy; ext still frees its own object.
    if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) return Error::Wrap("создание сертификата", ssl::LastError());
  }
  // X509_sign returns the signature length, not 1, so success is any positive value.
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return Error::Wrap("создание сертификата", ssl::LastError());
  return x;
}

std::string toPEM(X509* x) {
  ssl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return {};
  char* data = nullptr;
  // The data belongs to the BIO and is copied before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// A directory (or anything but a file) where a file must go is moved aside to "<path>.bad", so
// that the new file can take its place and nothing in it is lost.
void setAside(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself. Links and regular files stay, since the atomic rename
  // replaces them.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_regular_file(st) || std::filesystem::is_symlink(st)) {
    return;
  }
  // The result is not examined: a directory left in place makes the write that follows fail and
  // report it.
  std::filesystem::rename(path, path + ".bad", ec);
}

}  // namespace

Result<TLSCert> generateCert(const std::string& certPath, const std::string& keyPath, SysTime now) {
  ssl::Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return Error::Wrap("генерация ключа", ssl::LastError());

  auto made = buildCertificate(key.get(), now);
  if (!made) return made.error();
  const std::string der = ssl::ToDER(made->get());
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Parsing the DER back catches an unreadable encoding before either file is touched.
  ssl::Ptr<X509> parsed(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (der.empty() || !parsed) return Error::Wrap("разбор созданного сертификата", ssl::LastError());

  // For an EC key, the "type-specific" form is SEC 1 (RFC 5915) ECPrivateKey.
  unsigned char* raw = nullptr;
  // With a null pointer OpenSSL allocates the buffer itself and returns its length.
  const int n = i2d_PrivateKey(key.get(), &raw);
  if (n <= 0) return Error::Wrap("сериализация ключа", ssl::LastError());
  std::string keyDER(reinterpret_cast<char*>(raw), static_cast<size_t>(n));
  // Wipes the plain key bytes before releasing them.
  OPENSSL_clear_free(raw, static_cast<size_t>(n));
  auto wrapped = secrets::Wrap(keyDER);
  if (!wrapped) return Error::Wrap("DPAPI wrap ключа", wrapped.error());

  setAside(keyPath);
  if (auto w = writeFileAtomic(keyPath, *wrapped, kFilePerms); !w) return w.error();
  // A stop between the two writes leaves the new key beside an old certificate or none. loadCert
  // refuses such a pair, so the next start makes another.
  setAside(certPath);
  if (auto w = writeFileAtomic(certPath, toPEM(parsed.get()), kFilePerms); !w) return w.error();
  return TLSCert{certFingerprint(der), net::ServerCertificate{der, std::move(keyDER)}};
}

}  // namespace vorta::localapi
