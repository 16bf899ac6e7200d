/*
 * Converts between JSON doubles and whole microlitres, with the clamped form built on the refusing
 * one.
 */
#include "kegs/litres.h"

#include <cmath>

namespace vorta::kegs {

std::optional<Litres> Litres::FromNumber(double litres) {
  if (!std::isfinite(litres)) return std::nullopt;
  const double micro = std::nearbyint(litres * static_cast<double>(kMicroPerLitre));
  // Tested before the cast, which is undefined for a double beyond int64_t.
  if (std::fabs(micro) > static_cast<double>(kMaxMicro)) return std::nullopt;
  return Litres(static_cast<int64_t>(micro));
}

Litres Litres::FromNumberClamped(double litres) {
  if (std::isnan(litres)) return Litres();
  if (auto l = FromNumber(litres)) return *l;
  // Infinities land here too; the sign picks the end.
  return Litres(litres > 0 ? kMaxMicro : -kMaxMicro);
}

double Litres::ToNumber() const {
  return static_cast<double>(micro_) / static_cast<double>(kMicroPerLitre);
}

}  // namespace vorta::kegs
