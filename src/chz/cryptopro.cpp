/*
 * Signs data and lists certificates by running the CryptoPro command-line tools and reading back
 * their output or files. Each call finds the tool, runs it through the configured runner and turns
 * a failed run into an error that quotes the tool's text. A signature goes through signCMS, which
 * picks the store and may register the certificate in the computer's store before a second
 * signOnce. The flag that remembers this detour is the only state that changes after construction,
 * and mu_ guards it.
 */
#include "chz/cryptopro.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "chz/certlist.h"
#include "chz/sign_errors.h"
#include "chz/tool_text.h"
#include "platform/cryptopro_tools.h"

namespace vorta::chz {

namespace fs = std::filesystem;

namespace {

// These are certmgr's own store names, distinct from the "u" and "m" codes that callers pass and
// that Cert::Store holds.
constexpr const char* kUserStore = "uMy";
constexpr const char* kMachineStore = "mMy";

bool fileExists(const fs::path& p) {
  // With an error code the lookup does not throw on a filesystem error, and such a path counts as
  // absent.
  std::error_code ec;
  return fs::exists(p, ec);
}

// n random bytes as lower-case hexadecimal, high nibble first.
Result<std::string> randomHex(std::size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return bytes.error();
  return HexLower(*bytes);
}

// Removes the signing files on every way out: the output first, then the input.
class SignFiles {
 public:
  SignFiles(std::string in, std::string out) : in_(std::move(in)), out_(std::move(out)) {}
  // A copy would delete the files in its own destructor while the first owner still needs them.
  SignFiles(const SignFiles&) = delete;
  SignFiles& operator=(const SignFiles&) = delete;
  ~SignFiles() {
    // Errors are ignored: the output may not exist if the tool failed early, and a destructor must
    // not throw.
    std::error_code ec;
    fs::remove(out_, ec);
    fs::remove(in_, ec);
  }
  const std::string& in() const { return in_; }
  const std::string& out() const { return out_; }

 private:
  std::string in_;
  std::string out_;
};

}  // namespace

void consoleLine(std::string_view line) {
  // Text and newline are joined to go out in one write, so another thread's line cannot fall
  // between them.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

CryptoProCSP::CryptoProCSP(std::string dir, CryptoProOptions opts) : dir_(std::move(dir)), opts_(std::move(opts)) {
  // The defaults are filled in once here, so runTool can call the runner without testing for an
  // empty function.
  if (!opts_.runner) {
    opts_.runner = [](const Ctx& ctx, const std::string& program, const std::vector<std::string>& args) {
      return platform::RunProcess(ctx, program, args);
    };
  }
  if (opts_.defaultDirs.empty()) opts_.defaultDirs = platform::CryptoProToolDirs();
}

Result<std::string> CryptoProCSP::dir() const {
  if (!dir_.empty()) return dir_;
  // The listing tool decides where the installation is, whichever tool is wanted.
  const std::string certmgr = platform::CryptoProToolFile("certmgr");
  // The first directory with certmgr wins, and one that holds only csptest is passed over. The
  // choice is not remembered, so tools installed later are found without a restart.
  for (const auto& d : opts_.defaultDirs) {
    if (fileExists(fs::path(d) / certmgr)) return d;
  }
  return Error::New("КриптоПро CSP не найден; укажите путь через --csp-dir");
}

Result<std::string> CryptoProCSP::toolPath(std::string_view tool) const {
  auto d = dir();
  if (!d) return d.error();
  const std::string file = platform::CryptoProToolFile(tool);
  fs::path p = fs::path(*d) / file;
  // The search does not go on to the next directory when the chosen one lacks this tool.
  if (!fileExists(p)) return Error::New(file + " не найден в " + *d);
  return p.string();
}

CryptoProCSP::ToolRun CryptoProCSP::runTool(const Ctx& ctx, const std::string& path,
                                            const std::vector<std::string>& args) const {
  ToolRun run;
  auto r = opts_.runner(ctx, path, args);
  if (!r) {
    // There is no process result in this case, so both outputs stay empty.
    run.failure = r.error();
    return run;
  }
  run.out = std::move(r->stdoutBytes);
  run.err = std::move(r->stderrBytes);
  // The outputs are kept even when the exit status is a failure: error messages quote them, and
  // enumContainers uses names printed before the tool failed.
  run.failure = platform::ExitError(*r);
  return run;
}

Result<std::string> CryptoProCSP::listStoreRaw(const Ctx& ctx, const std::string& store) const {
  auto certmgr = toolPath("certmgr");
  if (!certmgr) return certmgr.error();
  ToolRun run = runTool(ctx, *certmgr, {"-list", "-store", store});
  if (run.failure) {
    return Error::Wrapped("certmgr -list -store " + store + ": " + run.failure->Message() +
                              " (stderr: " + TrimSpace(decodeToolText(run.err)) + ")",
                          *run.failure);
  }
  return decodeToolText(run.out);
}

Result<std::vector<Cert>> CryptoProCSP::ListCerts(const Ctx& ctx) {
  std::vector<Cert> all;
  for (const char* store : {kUserStore, kMachineStore}) {
    auto raw = listStoreRaw(ctx, store);
    if (!raw) {
      // One unreadable store does not hide the other's certificates; if both fail, the result is
      // an empty list and still a success.
      consoleLine(std::string("предупреждение: чтение ") + store + " не удалось: " + raw.error().Message());
      continue;
    }
    for (Cert& c : parseCryptcpList(*raw)) {
      // The string_view makes this a comparison of text; two plain char pointers would be compared
      // by address.
      c.Store = std::string_view(store) == kMachineStore ? kStoreMachine : kStoreUser;
      all.push_back(std::move(c));
    }
  }
  return all;
}

Result<std::string> CryptoProCSP::ListCertsRaw(const Ctx& ctx) {
  std::string text;
  for (const char* store : {kUserStore, kMachineStore}) {
    text += std::string("=== store ") + store + " ===\n";
    auto raw = listStoreRaw(ctx, store);
    // A failure takes the place of the listing under its heading, so the other store is still
    // shown.
    text += raw ? *raw : "ERROR: " + raw.error().Message();
    text += "\n";
  }
  return text;
}

Result<std::string> CryptoProCSP::SignDetached(const Ctx& ctx, const std::string& store, const std::string& thumbprint,
                                               const std::string& data) {
  return signCMS(ctx, store, thumbprint, data, true);
}

Result<std::string> CryptoProCSP::SignPKCS7(const Ctx& ctx, const std::string& store, const std::string& thumbprint,
                                            const std::string& data) {
  return signCMS(ctx, store, thumbprint, data, false);
}

Result<std::string> CryptoProCSP::signCMS(const Ctx& ctx, const std::string& store, const std::string& thumbprint,
                                          const std::string& data, bool detached) {
  if (thumbprint.empty()) return Error::New("чз: thumbprint обязателен для подписи");
  bool fallback = false;
  {
    // The lock covers only the read of the flag. ensureMachineCert locks the same non-recursive
    // mutex, so holding it further down would deadlock.
    std::lock_guard lk(mu_);
    fallback = machineFallback_;
  }
  const std::string first = fallback ? kStoreMachine : store;
  auto sig = signOnce(ctx, first, thumbprint, data, detached);
  if (sig) return sig;
  // Only a certificate missing from the user's store is worth a second attempt. Other errors, and
  // any error from the computer's store, go back unchanged.
  if (first == kStoreMachine || !isCertNotFound(sig.error())) return sig.error();

  consoleLine("чз: сертификат " + ToUpperASCII(thumbprint) +
              " не найден в CurrentUser\\MY (служба под LocalSystem?) — регистрирую в LocalMachine\\MY и повторяю подпись");
  if (auto reg = ensureMachineCert(ctx, thumbprint); !reg) {
    // The first signing error stays the cause, with the registration error added to its text.
    return Error::Wrapped(sig.error().Message() + "; авторегистрация в LocalMachine\\MY не удалась: " +
                              reg.error().Message(),
                          sig.error());
  }
  auto retry = signOnce(ctx, kStoreMachine, thumbprint, data, detached);
  if (!retry) return retry.error();
  // The flag is set only after a signature from the computer's store has succeeded; if the retry
  // fails, the next call starts with the caller's store again.
  std::lock_guard lk(mu_);
  machineFallback_ = true;
  return retry;
}

Result<std::string> CryptoProCSP::signOnce(const Ctx& ctx, const std::string& store, const std::string& thumbprint,
                                           const std::string& data, bool detached) const {
  // The two switches differ only in letter case, and every store code other than "m" selects the
  // user's store.
  const char* storeSwitch = store == kStoreMachine ? "-MY" : "-my";
  auto csptest = toolPath("csptest");
  if (!csptest) return csptest.error();

  // Signings can run at the same time, since mu_ is not held here, so each needs its own file
  // names. Eight bytes give 16 digits: "vorta-cz-", the digits and ".bin", then the same name with
  // ".sig" added for the output.
  auto name = randomHex(8);
  if (!name) return Error::Wrap("write sign input", name.error());
  std::error_code ec;
  fs::path tmp = opts_.tempDir.empty() ? fs::temp_directory_path(ec) : fs::path(opts_.tempDir);
  const std::string in = (tmp / ("vorta-cz-" + *name + ".bin")).string();
  // Created before the input is written, so that a failed write is cleaned up as well.
  SignFiles files(in, in + ".sig");
  if (auto w = WriteFileAtomic(files.in(), data, {.perms = 0600}); !w) {
    return Error::Wrap("write sign input", w.error().cause);
  }

  std::vector<std::string> args = {"-sfsign", "-sign",       "-in", files.in(), "-out", files.out(), storeSwitch,
                                   ToUpperASCII(thumbprint), "-add", "-addsigtime"};
  if (detached) args.emplace_back("-detached");
  ToolRun run = runTool(ctx, *csptest, args);
  if (run.failure) {
    // The signing run's text is classified as the tool wrote it, without decoding.
    std::string text = TrimSpace(run.err);
    // When standard error is blank, the reason is taken from standard output.
    if (text.empty()) text = TrimSpace(run.out);
    return mapSignError(*run.failure, text);
  }
  // A zero exit status alone is not enough; the signature file must also be readable. Its bytes
  // are in memory before the files are removed on return.
  auto sig = ReadFile(files.out());
  if (!sig) {
    return Error::Wrapped("read signature: " + sig.error().Message() + " (csptest stdout: " + TrimSpace(run.out) + ")",
                          sig.error());
  }
  return sig;
}

}  // namespace vorta::chz
