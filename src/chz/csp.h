#pragma once
// The signer of the marking service: signatures with the organisation's qualified certificate,
// and the certificates it can sign with. The CryptoPro driver implements it; tests use doubles.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorta::chz {

// One certificate as the store listing shows it.
struct Cert {
  std::string Thumbprint;  // SHA-1, upper-case hexadecimal without spaces
  std::string Subject;
  std::string Issuer;
  std::string NotAfter;  // as the tool prints it; never parsed
  std::string INN;       // 10 to 12 digits from the subject, or empty
  std::string Store;     // "u" (CurrentUser\MY) or "m" (LocalMachine\MY)

  bool operator==(const Cert&) const = default;
};

// Store codes of a signing call: "m" is the computer's personal store, anything else the user's.
inline constexpr const char* kStoreUser = "u";
inline constexpr const char* kStoreMachine = "m";

class CSP {
 public:
  virtual ~CSP() = default;
  // The certificates of the user's and then the computer's personal store; never fails (a store
  // that cannot be read is reported on standard error and skipped).
  virtual Result<std::vector<Cert>> ListCerts(const Ctx& ctx) = 0;
  // A detached CMS signature (the data is not inside), as DER bytes.
  virtual Result<std::string> SignDetached(const Ctx& ctx, const std::string& store, const std::string& thumbprint,
                                           const std::string& data) = 0;
  // An attached CMS signature (the data is inside), as DER bytes.
  virtual Result<std::string> SignPKCS7(const Ctx& ctx, const std::string& store, const std::string& thumbprint,
                                        const std::string& data) = 0;
};

// A signer that can also show the tool's unparsed listing (start chz --debug asks for it).
class RawLister {
 public:
  virtual ~RawLister() = default;
  virtual Result<std::string> ListCertsRaw(const Ctx& ctx) = 0;
};

}  // namespace vorta::chz
