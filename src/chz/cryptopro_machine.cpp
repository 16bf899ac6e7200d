// Registration of the signing certificate in the computer's personal store: the agent as a
// service runs under an account whose own store is empty, so the certificates of the key
// containers are installed where that account can find them.

#include "base/quote.h"
#include "base/text.h"
#include "chz/certlist.h"
#include "chz/cryptopro.h"
#include "chz/tool_text.h"

namespace vorta::chz {

Result<void> CryptoProCSP::ensureMachineCert(const Ctx& ctx, const std::string& thumbprint) {
  std::lock_guard lk(mu_);
  const std::string thumb = normalThumbprint(thumbprint);
  if (machineStoreHas(ctx, thumb)) return {};

  auto containers = enumContainers(ctx);
  if (!containers) return Error::Wrap("перечисление контейнеров", containers.error());
  if (containers->empty()) return Error::New("ключевые контейнеры не найдены — подключён ли токен УКЭП?");

  std::optional<Error> lastInstallErr;
  for (const auto& name : *containers) {
    if (auto r = installContainerCertToMachine(ctx, name); !r) {
      consoleLine("чз: установка сертификата из " + name + " в LocalMachine\\MY не удалась: " + r.error().Message());
      lastInstallErr = r.error();
    }
  }
  if (machineStoreHas(ctx, thumb)) {
    consoleLine("чз: сертификат " + thumb + " зарегистрирован в LocalMachine\\MY");
    return {};
  }
  if (lastInstallErr) {
    return Error::Wrapped("сертификат " + thumb + " не появился в LocalMachine\\MY после установки контейнеров: " +
                              lastInstallErr->Message(),
                          *lastInstallErr);
  }
  return Error::New("сертификат " + thumb + " не найден ни в одном ключевом контейнере");
}

bool CryptoProCSP::machineStoreHas(const Ctx& ctx, const std::string& thumbprint) const {
  auto raw = listStoreRaw(ctx, "mMy");
  if (!raw) return false;  // an unreadable store counts as one without the certificate
  for (const Cert& c : parseCryptcpList(*raw)) {
    if (c.Thumbprint == thumbprint) return true;
  }
  return false;
}

Result<std::vector<std::string>> CryptoProCSP::enumContainers(const Ctx& ctx) const {
  auto csptest = toolPath("csptest");
  if (!csptest) return csptest.error();
  ToolRun run = runTool(ctx, *csptest, {"-keyset", "-enum_cont", "-verifycontext", "-fqcn"});
  // Names that were printed count even when the tool ended with an error.
  std::vector<std::string> names = parseEnumCont(decodeToolText(run.out));
  if (names.empty() && run.failure) {
    return Error::Wrapped("csptest -enum_cont: " + run.failure->Message() +
                              " (stderr: " + TrimSpace(decodeToolText(run.err)) + ")",
                          *run.failure);
  }
  return names;
}

Result<void> CryptoProCSP::installContainerCertToMachine(const Ctx& ctx, const std::string& container) const {
  auto certmgr = toolPath("certmgr");
  if (!certmgr) return certmgr.error();
  ToolRun run = runTool(ctx, *certmgr, {"-inst", "-store", "mMy", "-cont", container});
  if (!run.failure) return {};
  std::string text = TrimSpace(decodeToolText(run.err));
  if (text.empty()) text = TrimSpace(decodeToolText(run.out));
  return Error::Wrapped("certmgr -inst -store mMy -cont " + QuoteText(container) + ": " + run.failure->Message() +
                            " (" + text + ")",
                        *run.failure);
}

}  // namespace vorta::chz
