/*
 * Compares the time formatter with the C library over fixed and random seconds, then checks how
 * fractions are written and read back. The fixed list aims at day, leap-year and range edges, and
 * the random part covers the span between. Both use the same lower bound, which depends on the
 * platform.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "base/timefmt.h"

namespace vorta {
namespace {

using namespace std::chrono;

// The reference: the C library's own conversion.
std::string viaGmtime(int64_t secs) {
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST(TimeFormat, WholeSecondsMatchTheCLibrary) {
  // SysTime counts nanoseconds in 64 bits: from 1678 to 2262.
  const int64_t fixed[] = {0, -1, 86399, 86400, 951782400 /* 2000-02-29 */, 4107542399 /* 2100-02-28 23:59:59 */,
                           -2208988800 /* 1900-01-01 */, 9214646400 /* 2262-01-01 */};
#if defined(_WIN32)
  // The Windows C library's gmtime starts at 1970: it is the oracle for those times only.
  constexpr int64_t kOracleFrom = 0;
#else
  constexpr int64_t kOracleFrom = -8520336000; /* 1700 */
#endif
  for (int64_t s : fixed) {
    if (s >= kOracleFrom) {
      EXPECT_EQ(FormatRFC3339(SysTime(seconds(s))), viaGmtime(s)) << s;
    }
  }
  // A fixed seed gives the same 20000 times on each run, so a mismatch can be repeated.
  std::mt19937_64 rng(7);
  // The upper end, 9214646400 s, is about 9.2146e18 ns and still fits the int64 maximum of about
  // 9.2234e18.
  std::uniform_int_distribution<int64_t> any(kOracleFrom, 9214646400);
  for (int i = 0; i < 20000; ++i) {
    const int64_t s = any(rng);
    ASSERT_EQ(FormatRFC3339(SysTime(seconds(s))), viaGmtime(s)) << s;
  }
}

TEST(TimeFormat, FractionsDropTrailingZeros) {
  const SysTime base = *ParseRFC3339("2026-12-15T10:00:00Z");
  struct Case {
    nanoseconds frac;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "2026-12-15T10:00:00Z"},
      {250ms, "2026-12-15T10:00:00.25Z"},
      {1ns, "2026-12-15T10:00:00.000000001Z"},
      {123456789ns, "2026-12-15T10:00:00.123456789Z"},
      {100us, "2026-12-15T10:00:00.0001Z"},
  };
  for (const auto& c : cases) {
    const SysTime t = base + duration_cast<SysTime::duration>(c.frac);
    EXPECT_EQ(FormatRFC3339Nano(t), c.want);
    EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(t)), t) << "reads back";
  }
  // Before 1970 the seconds must round down: -0.5 s is second -1 plus a fraction of .5, so the
  // text shows 23:59:59.5 and not a negative fraction.
  EXPECT_EQ(FormatRFC3339Nano(SysTime(-500ms)), "1969-12-31T23:59:59.5Z");
}

}  // namespace
}  // namespace vorta
