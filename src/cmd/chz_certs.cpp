/*
 * Picks one certificate out of a listed set and prints that set as a numbered list. The choice is
 * returned as a copy, so it stays valid after the caller's vector is gone.
 */
#include "cmd/chz_certs.h"

#include <ostream>

#include "base/utf8.h"

namespace vorta::cmd {

Result<chz::Cert> pickCert(const std::vector<chz::Cert>& certs, const std::string& thumbprint, const std::string& inn) {
  // A given thumbprint decides alone: the INN is not consulted, and a miss is an error with no
  // fallback to the INN search.
  if (!thumbprint.empty()) {
    const std::string want = ToUpperASCII(thumbprint);
    for (const auto& c : certs) {
      if (ToUpperASCII(c.Thumbprint) == want) return c;
    }
    return Error::New("сертификат с thumbprint " + thumbprint + " не найден в хранилище");
  }
  std::vector<const chz::Cert*> candidates;
  for (const auto& c : certs) {
    // With a wanted INN, a certificate without one is out. With none, two listed certificates give
    // two candidates and the ambiguity error below.
    if (inn.empty() || (!c.INN.empty() && c.INN == inn)) candidates.push_back(&c);
  }
  if (candidates.empty()) {
    if (!inn.empty()) return Error::New("в хранилище нет сертификата для ИНН " + inn);
    return Error::New("в хранилище нет подходящих сертификатов");
  }
  if (candidates.size() > 1) return Error::New("найдено несколько сертификатов — укажите --thumbprint");
  return *candidates.front();
}

void printCertList(std::ostream& out, const std::vector<chz::Cert>& certs) {
  if (certs.empty()) return;
  out << "Доступные сертификаты:\n";
  int n = 0;
  for (const auto& c : certs) {
    std::string suffix;
    if (!c.INN.empty()) suffix = " ИНН=" + c.INN;
    if (!c.NotAfter.empty()) suffix += " (до " + c.NotAfter + ")";
    // Whatever is not kStoreMachine is shown as the current user's store.
    const char* store = c.Store == chz::kStoreMachine ? "LocalMachine\\MY" : "CurrentUser\\MY";
    out << "  [" << ++n << "] " << c.Subject << suffix << "\n      store=" << store << "  thumbprint=" << c.Thumbprint
        << "\n";
  }
}

}  // namespace vorta::cmd
