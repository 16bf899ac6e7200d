/*
 * Supplies the certificate and private key that the HTTPS listener presents. The entry point first
 * tries the pair on disk; if any step of loading fails, it has a new pair generated, so a load
 * failure is never returned to the caller. Loading goes from PEM to DER, then checks expiry,
 * unwraps the key and compares it with the certificate, stopping at the first failure. Both paths
 * end in the same structure of fingerprint, certificate DER and key DER.
 */
#include "localapi/cert.h"

#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "localapi/cert_ssl.h"
#include "secrets/secrets.h"
#include "transport/logger.h"

namespace vorta::localapi {

namespace {

// Only ENOENT counts as absent. A file that cannot be examined for another reason, such as denied
// access, is taken as present, so EnsureCert reports its replacement as an error.
bool absent(const std::string& path) {
  struct stat st {};
#if defined(_WIN32)
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
#else
  // lstat does not follow links, so a dangling symbolic link counts as present.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
#endif
}

Result<SysTime> notAfter(X509* x) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) != 1) return ssl::LastError();
  // The calendar fields are UTC; converted without the C library's timegm (not on Windows).
  using namespace std::chrono;
  // tm_year counts from 1900 and tm_mon from 0, so 135 and 0 mean January 2035.
  const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  return time_point_cast<SysTime::duration>(day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec});
}

}  // namespace

std::string certFingerprint(std::string_view der) {
  std::string hex = Sha256Hex(der);
  std::string out;
  // 64 hex digits make 32 pairs of up to three characters: 96 reserved, 95 used, as the first pair
  // has no colon.
  out.reserve(hex.size() / 2 * 3);
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned perms) {
  auto w = WriteFileAtomic(path, data, AtomicWriteOptions{.perms = static_cast<mode_t>(perms)});
  if (w) return {};
  const auto& f = w.error();
  // Only a failed rename has its own text; failures of all other steps are reported as a failed
  // write.
  if (f.step == AtomicWriteFailure::Step::Rename) return Error::Wrap("переименование " + f.path, f.cause);
  return Error::Wrap("запись " + f.path, f.cause);
}

Result<TLSCert> loadCert(const std::string& certPath, const std::string& keyPath, SysTime now) {
  auto pem = ReadFile(certPath);
  if (!pem) return Error::Wrap("чтение " + certPath, pem.error());

  // The BIO reads straight from the buffer of pem without copying it, so pem must outlive it.
  ssl::Ptr<BIO> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Only the first PEM block is read; a file that starts with a block of another type is refused
  // even if a certificate follows.
  const bool isPEM = bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  const bool isCert = isPEM && std::string_view(name) == "CERTIFICATE";
  // Copied here because the OpenSSL buffers are freed just below.
  std::string der = isCert ? std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)) : std::string();
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // A failed PEM read leaves entries in the thread's error queue, which a later LastError could
  // report as its own.
  ERR_clear_error();
  if (!isCert) return Error::New(certPath + ": не PEM-сертификат");

  // d2i_X509 advances the pointer it is given, so it gets a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ssl::Ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return Error::Wrap(certPath + ": разбор сертификата", ssl::LastError());
  auto until = notAfter(x.get());
  if (!until) return Error::Wrap(certPath + ": разбор сертификата", until.error());
  // The comparison is strict: a certificate that ends exactly at `now` still passes.
  if (now > *until) return Error::New(certPath + ": срок действия истёк " + FormatRFC3339(*until));

  auto wrapped = ReadFile(keyPath);
  if (!wrapped) return Error::Wrap("чтение " + keyPath, wrapped.error());
  // A key wrapped on another computer comes back unchanged and fails to parse below.
  std::string keyDER = secrets::Unwrap(*wrapped);
  p = reinterpret_cast<const unsigned char*>(keyDER.data());
  ssl::Ptr<EVP_PKEY> key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(keyDER.size())));
  if (!key) return Error::Wrap(keyPath + ": разбор приватного ключа", ssl::LastError());

  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  // EVP_PKEY_eq gives 1 for a match, 0 for different keys and a negative value when they cannot be
  // compared, so only 1 is accepted.
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC || EVP_PKEY_eq(pub, key.get()) != 1) {
    ERR_clear_error();
    return Error::New(certPath + " / " + keyPath + ": ключ не соответствует сертификату");
  }
  // Braced initialisers run left to right, so the fingerprint is taken before der is moved away;
  // keep this order.
  return TLSCert{certFingerprint(der), net::ServerCertificate{std::move(der), std::move(keyDER)}};
}

Result<TLSCert> EnsureCert(const std::string& dir, const transport::Logger* log) {
  const std::string certPath = (std::filesystem::path(dir) / kCertFile).string();
  const std::string keyPath = (std::filesystem::path(dir) / kKeyFile).string();
  auto loaded = loadCert(certPath, keyPath);
  if (loaded) {
    if (log) {
      log->Info("localapi: TLS-сертификат загружен (отпечаток для пиннинга на кассе)", "fingerprint",
                loaded->fingerprint, "cert", certPath);
    }
    return loaded;
  }
  // Both files absent means a first start, which needs no alarm. One missing file, or a pair that
  // fails to load, means the tills may hold a fingerprint about to change.
  if (log && !(absent(certPath) && absent(keyPath))) {
    log->Error(
        "localapi: TLS-сертификат на диске отсутствует/повреждён — ГЕНЕРИРУЮ НОВЫЙ. Отпечаток ИЗМЕНИТСЯ: кассы с "
        "закреплённым (pinned) старым отпечатком перестанут доверять агенту, обновите отпечаток в конфигурации "
        "плагина на каждой кассе",
        "reason", loaded.error(), "cert", certPath, "key", keyPath);
  }
  auto made = generateCert(certPath, keyPath);
  if (!made) return Error::Wrap("localapi: генерация TLS-сертификата", made.error());
  if (log) {
    log->Info("localapi: TLS-сертификат сгенерирован (отпечаток для пиннинга на кассе)", "fingerprint",
              made->fingerprint, "cert", certPath);
  }
  return made;
}

}  // namespace vorta::localapi
