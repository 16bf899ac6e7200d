// The CryptoPro tools' console output (outside input: another program's text, in CP866 or
// UTF-8, possibly garbage or cut off). decodeToolText always gives valid UTF-8; every record that
// parseCryptcpList keeps has a normalised thumbprint and an INN that is empty or 10 to 12 digits;
// parseEnumCont gives distinct names that start with "\\.\"; mapSignError always leads with a
// class word.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "check.h"
#include "chz/certlist.h"
#include "chz/sign_errors.h"
#include "chz/tool_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string text = vorta::chz::decodeToolText(raw);
  FUZZ_CHECK(vorta::ValidUTF8(text), "decoded text is UTF-8");

  for (const auto& c : vorta::chz::parseCryptcpList(text)) {
    FUZZ_CHECK(!c.Thumbprint.empty(), "a kept record has a thumbprint");
    for (char ch : c.Thumbprint) {
      FUZZ_CHECK(ch != ' ' && !(ch >= 'a' && ch <= 'z'), "the thumbprint has no spaces and no lower case");
    }
    FUZZ_CHECK(c.INN.empty() || (c.INN.size() >= 10 && c.INN.size() <= 12), "the INN has 10 to 12 digits");
    for (char ch : c.INN) FUZZ_CHECK(ch >= '0' && ch <= '9', "the INN is digits");
  }

  std::set<std::string> seen;
  for (const auto& name : vorta::chz::parseEnumCont(text)) {
    FUZZ_CHECK(name.rfind("\\\\.\\", 0) == 0, "a container name starts with \\\\.\\");
    FUZZ_CHECK(seen.insert(name).second, "container names are distinct");
  }

  const std::string msg = vorta::chz::mapSignError(vorta::Error::New("exit status 1"), raw).Message();
  static const char* const kWords[] = {"bad_csptest_args: ", "cert_not_found: ", "token_not_plugged: ",
                                       "pin_required: ", "sign_failed: "};
  bool classed = false;
  for (const char* w : kWords) classed = classed || msg.rfind(w, 0) == 0;
  FUZZ_CHECK(classed, "a signing error leads with its class word");
  return 0;
}
