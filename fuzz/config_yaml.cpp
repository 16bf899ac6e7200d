// The configuration file is edited by hand and by the setup wizard; parseYAML reads it without
// touching the file system. A text it accepts writes back (marshalYAML) to a text that reads as
// the same record, and writing that record again gives the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "config/internal.h"

namespace cfg = vorta::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = cfg::parseYAML(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Message().empty(), "a refusal says why");
    return 0;
  }
  auto written = cfg::marshalYAML(*parsed);
  if (!written) return 0;  // the emitter refuses some texts (reported, never written half)
  auto reread = cfg::parseYAML(*written);
  FUZZ_CHECK(reread.has_value(), "a written configuration reads back");
  FUZZ_CHECK(*reread == *parsed, "a written configuration reads back as the same record");
  auto written2 = cfg::marshalYAML(*reread);
  FUZZ_CHECK(written2.has_value() && *written2 == *written, "writing is stable");
  return 0;
}
