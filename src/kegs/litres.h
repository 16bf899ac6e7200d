#pragma once
// A volume of beer in litres, held as a whole number of microlitres. Pours of 0.3 l or 0.33 l
// add up exactly however many there are, and "nearly empty" (poured at least 90 % of the keg)
// is decided without rounding. Values come in as JSON numbers and go out as the shortest
// decimal text of the same value ("0.3", "45.5", whole litres as "50").

#include <compare>
#include <cstdint>
#include <optional>

namespace vorta::kegs {

class Litres {
 public:
  static constexpr int64_t kMicroPerLitre = 1'000'000;
  // A billion litres: far beyond any keg or any sum of pours, and small enough that every value
  // and every product in the threshold test stays exact in 64 bits (and in a double).
  static constexpr int64_t kMaxMicro = 1'000'000'000 * kMicroPerLitre;

  constexpr Litres() = default;
  static constexpr Litres FromMicro(int64_t micro) { return Litres(clamp(micro)); }

  // The nearest microlitre; none for a value that is not finite or lies beyond a billion litres
  // either way (a request that says so is refused).
  static std::optional<Litres> FromNumber(double litres);
  // The same, with values beyond the range held at its ends (figures from the cloud).
  static Litres FromNumberClamped(double litres);

  constexpr int64_t Micro() const { return micro_; }
  // The nearest double, whose shortest text is the exact decimal value.
  double ToNumber() const;

  // Sums and differences stay within the range.
  friend constexpr Litres operator+(Litres a, Litres b) { return Litres(clamp(a.micro_ + b.micro_)); }
  friend constexpr Litres operator-(Litres a, Litres b) { return Litres(clamp(a.micro_ - b.micro_)); }
  friend constexpr auto operator<=>(Litres a, Litres b) = default;
  friend constexpr bool operator==(Litres a, Litres b) = default;

 private:
  constexpr explicit Litres(int64_t micro) : micro_(micro) {}
  static constexpr int64_t clamp(int64_t m) { return m > kMaxMicro ? kMaxMicro : (m < -kMaxMicro ? -kMaxMicro : m); }

  int64_t micro_ = 0;
};

}  // namespace vorta::kegs
