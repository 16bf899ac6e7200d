#pragma once
// Reading the CryptoPro tools' listings: certificate records of a store, and the fully qualified
// names of the key containers. Garbage and truncated text yield only the records that can be
// read.

#include <string>
#include <string_view>
#include <vector>

#include "chz/csp.h"

namespace vorta::chz {

// Records of a store listing (UTF-8 text): separated by numbered dash lines ("1-------") or
// empty lines, with "key : value" lines in Russian or English. A record without a SHA-1
// thumbprint is dropped. Store is left empty.
std::vector<Cert> parseCryptcpList(std::string_view text);

// A thumbprint as the listings and the signer compare it: spaces removed, upper case.
std::string normalThumbprint(std::string_view text);

// The taxpayer number in a certificate subject: the first INN, ИНН, ИНН ЮЛ or ИНН ФЛ label with
// "=" and 10 to 12 digits not followed by another digit; empty when there is none.
std::string innFromSubject(std::string_view subject);

// The container names ("\\.\READER\name") of an enumeration, each once, in order of appearance,
// without surrounding quotes.
std::vector<std::string> parseEnumCont(std::string_view text);

}  // namespace vorta::chz
