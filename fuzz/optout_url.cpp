// splitOptOutURL: what it accepts names one type and one identifier, both non-empty path
// segments, and the bare path built from them is accepted with the same result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "cmd/optout_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto ref = vorta::cmd::splitOptOutURL(url);
  if (!ref) return 0;

  for (const std::string* part : {&ref->docType, &ref->docID}) {
    FUZZ_CHECK(!part->empty(), "type and identifier are not empty");
    FUZZ_CHECK(part->find('/') == std::string::npos, "a part is one path segment");
    FUZZ_CHECK(part->find('?') == std::string::npos, "the query is not part of it");
    FUZZ_CHECK(url.find(*part) != std::string_view::npos, "a part comes from the text");
  }

  const std::string bare = "/opt/out/" + ref->docType + "/" + ref->docID;
  auto again = vorta::cmd::splitOptOutURL(bare);
  FUZZ_CHECK(again && again->docType == ref->docType && again->docID == ref->docID,
             "the bare path of the result splits the same way");
  return 0;
}
