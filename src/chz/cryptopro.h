#pragma once
// The CryptoPro CSP driver: signs through the `csptest` tool and lists and installs certificates
// through `certmgr`, both run as child processes bound to the caller's context (the child is
// killed when it ends). Data goes to the tool through randomly named temporary files, removed on
// every way out.
//
// When a signature from the user's store fails because the certificate is not there (the agent
// runs as a service under another account), the certificates of the key containers are
// installed into the computer's store and the signature is tried there; once that worked, every
// later signature goes to the computer's store at once.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chz/csp.h"
#include "platform/process.h"

namespace vorta::chz {

struct CryptoProOptions {
  // How a tool is run; platform::RunProcess when empty.
  std::function<Result<platform::ProcessOutput>(const Ctx&, const std::string& program,
                                                const std::vector<std::string>& args)>
      runner;
  // Searched in order when no directory is given; the platform's standard places when empty.
  std::vector<std::string> defaultDirs;
  // Where the signing files go; the system's temporary directory when empty.
  std::string tempDir;
};

class CryptoProCSP : public CSP, public RawLister {
 public:
  // dir: the directory that holds the two tools; empty means the standard places are searched
  // on every use.
  explicit CryptoProCSP(std::string dir = {}, CryptoProOptions opts = {});

  const std::string& Dir() const { return dir_; }

  Result<std::vector<Cert>> ListCerts(const Ctx& ctx) override;
  Result<std::string> ListCertsRaw(const Ctx& ctx) override;
  Result<std::string> SignDetached(const Ctx& ctx, const std::string& store, const std::string& thumbprint,
                                   const std::string& data) override;
  Result<std::string> SignPKCS7(const Ctx& ctx, const std::string& store, const std::string& thumbprint,
                                const std::string& data) override;

 private:
  // One tool run: its outputs, and why it failed (could not start, killed, non-zero status).
  struct ToolRun {
    std::string out;
    std::string err;
    std::optional<Error> failure;
  };

  Result<std::string> dir() const;
  Result<std::string> toolPath(std::string_view tool) const;
  ToolRun runTool(const Ctx& ctx, const std::string& path, const std::vector<std::string>& args) const;
  Result<std::string> listStoreRaw(const Ctx& ctx, const std::string& store) const;
  Result<std::string> signCMS(const Ctx& ctx, const std::string& store, const std::string& thumbprint,
                              const std::string& data, bool detached);
  Result<std::string> signOnce(const Ctx& ctx, const std::string& store, const std::string& thumbprint,
                               const std::string& data, bool detached) const;

  // The computer's store registration (cryptopro_machine.cpp); all under mu_.
  Result<void> ensureMachineCert(const Ctx& ctx, const std::string& thumbprint);
  bool machineStoreHas(const Ctx& ctx, const std::string& thumbprint) const;
  Result<std::vector<std::string>> enumContainers(const Ctx& ctx) const;
  Result<void> installContainerCertToMachine(const Ctx& ctx, const std::string& container) const;

  const std::string dir_;
  CryptoProOptions opts_;
  std::mutex mu_;  // guards machineFallback_; held for the whole of ensureMachineCert
  bool machineFallback_ = false;
};

// One line written straight to standard error (the signer reports there, not through the
// Logger; under the Windows service it lands in the same log file).
void consoleLine(std::string_view line);

}  // namespace vorta::chz
