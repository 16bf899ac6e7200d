// Base64Decode is strict, so a text it accepts is the one text that encodes those bytes:
// decoding and encoding again gives the input back. Encoding any bytes decodes to them again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto decoded = vorta::Base64Decode(in);
  if (decoded) {
    FUZZ_CHECK(vorta::Base64Encode(*decoded) == in, "decode then encode gives the input back");
  } else {
    FUZZ_CHECK(!decoded.error().Message().empty(), "a refusal says why");
  }

  const std::string encoded = vorta::Base64Encode(in);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4, "encoded length");
  auto back = vorta::Base64Decode(encoded);
  FUZZ_CHECK(back && *back == in, "encode then decode gives the bytes back");
  return 0;
}
