// Cache entry files are read back at every start, after crashes and torn writes. UnmarshalEntry
// takes a fast path for the files MarshalEntry writes; it must decide exactly what the general
// JSON path decides. An entry it accepts writes back to a file that reads as the same entry, and
// that file takes the fast path's answer too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "docqueue/entry.h"

namespace dq = vorta::docqueue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto entry = dq::UnmarshalEntry(text);
  auto general = dq::detail::unmarshalEntryGeneral(text);
  FUZZ_CHECK(entry.has_value() == general.has_value(), "fast and general paths agree on validity");
  if (!entry) {
    FUZZ_CHECK(entry.error().Message() == general.error().Message(), "fast and general paths give the same error");
    return 0;
  }
  FUZZ_CHECK(*entry == *general, "fast and general paths read the same entry");
  FUZZ_CHECK(!entry->docType.empty() && !entry->docID.empty(), "a valid entry has type and id");

  auto file = dq::MarshalEntry(*entry);
  FUZZ_CHECK(file.has_value(), "an entry marshals");
  auto back = dq::UnmarshalEntry(*file);
  FUZZ_CHECK(back.has_value() && *back == *entry, "marshal then unmarshal gives the entry back");
  auto backGeneral = dq::detail::unmarshalEntryGeneral(*file);
  FUZZ_CHECK(backGeneral.has_value() && *backGeneral == *entry, "the general path reads the file the same");
  auto file2 = dq::MarshalEntry(*back);
  FUZZ_CHECK(file2.has_value() && *file2 == *file, "marshalling is stable");
  return 0;
}
