// The local marking module's outCheck answer. The codes read from an answer write back to an
// answer (one result per code) that reads as the same codes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "lmchz/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto out = vorta::lmchz::parseOutCheck(text);
  if (!out) {
    FUZZ_CHECK(out.error().Message().rfind("lmchz: outCheck parse: ", 0) == 0, "every failure names the step");
    return 0;
  }
  nlohmann::json results = nlohmann::json::array();
  for (const auto& c : out->Codes) {
    results.push_back({{"reqId", c.ReqID},
                       {"reqTimestamp", c.ReqTimestamp},
                       {"inst", c.Inst},
                       {"version", c.Version},
                       {"code", 0},
                       {"codes", {{{"cis", c.CIS},
                                   {"gtin", c.GTIN},
                                   {"sold", c.Sold},
                                   {"isBlocked", c.IsBlocked},
                                   {"isGreyGtin", c.IsGreyGtin}}}}});
  }
  auto back = vorta::lmchz::parseOutCheck(nlohmann::json{{"results", results}}.dump());
  FUZZ_CHECK(back.has_value(), "the codes write back to an answer that parses");
  FUZZ_CHECK(back->Codes == out->Codes, "and reads as the same codes");
  return 0;
}
