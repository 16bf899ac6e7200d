// Idempotency keys and keg codes come from the tills and name queue files. sanitizeSegment keeps
// only letters, digits, "_", "." and "-", gives one character per input character, and leaves a
// text made of those characters alone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "chzcloud/segment.h"

namespace cc = vorta::chzcloud;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string seg = cc::sanitizeSegment(text);
  FUZZ_CHECK(seg.size() <= text.size(), "never longer than the input");
  bool plain = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-');
  }
  for (char c : seg) {
    const unsigned char u = static_cast<unsigned char>(c);
    FUZZ_CHECK((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '.' ||
                   u == '-',
               "only the allowed characters");
  }
  if (plain) FUZZ_CHECK(seg == text, "an allowed text is left alone");
  FUZZ_CHECK(cc::sanitizeSegment(seg) == seg, "sanitizing twice changes nothing");
  return 0;
}
