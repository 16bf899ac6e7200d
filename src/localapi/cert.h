#pragma once
// The self-signed certificate of the HTTPS listener. Made on first start and kept beside the
// configuration file: "localapi-cert.pem" (PEM certificate) and "localapi-key.bin" (the ECDSA
// P-256 key as SEC 1 DER, wrapped machine-bound, so a copied file does not work elsewhere). The
// tills pin the certificate's SHA-256 fingerprint, which is logged at every start. A valid
// certificate is used until it expires; a damaged, expired, foreign or mismatched pair is
// replaced by a new one, and the fingerprint changes (logged at error level).

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "net/http_server.h"

namespace vorta::transport {
class Logger;
}

namespace vorta::localapi {

inline constexpr const char* kCertFile = "localapi-cert.pem";
inline constexpr const char* kKeyFile = "localapi-key.bin";

struct TLSCert {
  std::string fingerprint;  // 64 upper-case hex digits in pairs joined by ":"
  net::ServerCertificate cert;
};

// Loads the pair from dir, or makes a new one. Fails only when a new pair cannot be made or
// written: "localapi: генерация TLS-сертификата: <cause>".
Result<TLSCert> EnsureCert(const std::string& dir, const transport::Logger* log);

// The pair on disk, valid at `now`, key matching certificate.
Result<TLSCert> loadCert(const std::string& certPath, const std::string& keyPath,
                         SysTime now = std::chrono::system_clock::now());
// A new key and certificate, valid from an hour before `now` for ten years, written key first.
Result<TLSCert> generateCert(const std::string& certPath, const std::string& keyPath,
                             SysTime now = std::chrono::system_clock::now());

// Writes through "<path>.tmp" and a rename: "запись <tmp>: <cause>", "переименование <path>: <cause>".
Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned perms);

// SHA-256 of the DER as 32 upper-case hex pairs joined by ":".
std::string certFingerprint(std::string_view der);

}  // namespace vorta::localapi
