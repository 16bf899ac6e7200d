// The marking cloud's answers (catalogue, stock, CertTK, opening verdict, keg) come from the
// network. Every decoder either refuses a text with a reason or gives a record; a decoded
// catalogue resolves to one product per product received, each with a mode.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "chzcloud/catalog.h"
#include "chzcloud/records.h"

namespace cc = vorta::chzcloud;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto cat = cc::DecodeCloudCatalog(text)) {
    auto snap = cc::resolveCatalog(*cat, vorta::SysTime(std::chrono::seconds(1767348000)));
    FUZZ_CHECK(snap.products.size() == cat->products.size(), "one resolved product per product");
    FUZZ_CHECK(snap.draft == cat->draft, "draft dishes pass unchanged");
    for (const auto& p : snap.products) FUZZ_CHECK(!p.mode.empty(), "every product has a mode");
  } else {
    FUZZ_CHECK(!cat.error().Message().empty(), "a refusal says why");
  }
  auto ostatki = cc::DecodeOstatki(text);
  FUZZ_CHECK(ostatki || !ostatki.error().Message().empty(), "a refusal says why");
  auto certtk = cc::DecodeCertTK(text);
  FUZZ_CHECK(certtk || !certtk.error().Message().empty(), "a refusal says why");
  if (auto verdict = cc::DecodeVskrytieVerdict(text)) FUZZ_CHECK(!verdict->empty(), "a verdict is never empty");
  auto keg = cc::DecodeKegTapAnswer(text);
  FUZZ_CHECK(keg || !keg.error().Message().empty(), "a refusal says why");
  return 0;
}
