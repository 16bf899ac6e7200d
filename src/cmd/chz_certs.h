#pragma once
// The certificate choice of `start chz` and the list it shows.

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "chz/csp.h"

namespace vorta::cmd {

// A wanted thumbprint picks the first certificate with it (letter case aside). Otherwise the
// candidates are those whose INN equals the wanted one (all of them when none is wanted), and
// exactly one must remain. A certificate listed in both stores counts twice.
Result<chz::Cert> pickCert(const std::vector<chz::Cert>& certs, const std::string& thumbprint, const std::string& inn);

// "Доступные сертификаты:" and one numbered entry of two lines per certificate; nothing for an
// empty list.
void printCertList(std::ostream& out, const std::vector<chz::Cert>& certs);

}  // namespace vorta::cmd
