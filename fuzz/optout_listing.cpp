// parseOptOutListing reads the UTM's /opt/out listing (outside input, strict XML). Every entry
// it gives is a trimmed URL that splitOptOutURL accepts, with the type and identifier it names.
// A listing that breaks off early never yields an entry the whole listing would not: the
// entries of a prefix of the body are a prefix of the entries of the whole body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cmd/optout_listing.h"

namespace {

using Entries = std::vector<vorta::protocol::OptOutEntry>;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void checkEntries(const Entries& entries) {
  for (const auto& e : entries) {
    FUZZ_CHECK(!e.URL.empty(), "an entry has a URL");
    FUZZ_CHECK(!isSpace(e.URL.front()) && !isSpace(e.URL.back()), "the URL is trimmed");
    auto ref = vorta::cmd::splitOptOutURL(e.URL);
    FUZZ_CHECK(ref.has_value(), "the URL is one splitOptOutURL accepts");
    FUZZ_CHECK(ref->docType == e.DocType && ref->docID == e.DocID, "type and id come from the URL");
  }
}

bool same(const vorta::protocol::OptOutEntry& a, const vorta::protocol::OptOutEntry& b) {
  return a.DocID == b.DocID && a.DocType == b.DocType && a.URL == b.URL;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string fault = "unset";
  const Entries all = vorta::cmd::parseOptOutListing(body, &fault);
  FUZZ_CHECK(fault != "unset", "the fault is always set or cleared");
  checkEntries(all);

  // A few cut points: the middle, and around the last piece of markup.
  size_t cuts[] = {size / 2, body.rfind('<'), body.rfind('>')};
  for (size_t cut : cuts) {
    if (cut == std::string_view::npos || cut >= size) continue;
    std::string cutFault;
    const Entries part = vorta::cmd::parseOptOutListing(body.substr(0, cut), &cutFault);
    checkEntries(part);
    FUZZ_CHECK(part.size() <= all.size(), "a cut listing has no more entries than the whole");
    for (size_t i = 0; i < part.size(); ++i) {
      FUZZ_CHECK(same(part[i], all[i]), "a cut listing gives a prefix of the whole listing's entries");
    }
  }
  return 0;
}
