/*
 * Turns time points and durations into text, and RFC 3339 text back into time points, with its own
 * calendar arithmetic for UTC. Formatting splits the seconds since 1970 into days and a rest, and
 * civilFromDays makes a date of the days; parsing checks each field, goes back through
 * daysFromCivil and subtracts the zone offset. The nanosecond form puts its fraction into the
 * whole-second text. Only the local form takes its calendar fields from the C library.
 */
#include "base/timefmt.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

namespace vorta {

namespace {

// Reads exactly n decimal digits, with no sign or space allowed. It checks the bounds itself, and
// *out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Days from 1970-01-01 to the given date, negative before it. Years are counted from March, so the
// leap day falls at the end of a year and month lengths follow one formula.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
  // negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Adding -3 to an unsigned wraps round to m - 3, so March is month 0. For 1970-01-01 the year is
  // 1969, doy 306 and doe 135080; with four eras that makes 719468, hence day 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12; the parser checks the month before it calls this.
int daysIn(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

}  // namespace

std::string FormatRFC3339(SysTime t) {
  // By hand rather than through gmtime_r and printf: store files write one time per record, and
  // thousands of records are rewritten at a time.
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // Rounds down, so that rem is never negative: one second before 1970 is day -1 with rem 86399,
  // which reads 1969-12-31T23:59:59Z.
  const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // The template below has room for exactly four year digits, so other years are printed here.
  if (y < 0 || y > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m, d,
                  static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    return buf;
  }
  char buf[] = "0000-00-00T00:00:00Z";
  // Fills the field from its last digit backwards, which leaves leading zeros for small values.
  auto put = [&](int pos, int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[pos + i] = static_cast<char>('0' + v % 10);
  };
  put(0, y, 4);
  put(5, m, 2);
  put(8, d, 2);
  put(11, rem / 3600, 2);
  put(14, rem / 60 % 60, 2);
  put(17, rem % 60, 2);
  return std::string(buf, sizeof buf - 1);
}

std::string FormatTimeOrEmpty(SysTime t) { return t == SysTime{} ? std::string() : FormatRFC3339(t); }

SysTime ParseTimeOrZero(std::string_view s) {
  if (s.empty()) return SysTime{};
  auto t = ParseRFC3339(s);
  return t ? *t : SysTime{};
}

std::string FormatRFC3339Nano(SysTime t) {
  // Rounding down keeps the fraction positive before 1970: half a second before the epoch is
  // second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = FormatRFC3339(secs);
  if (nanos == 0) return out;
  char frac[] = ".000000000";
  for (int i = 9; i >= 1; --i, nanos /= 10) frac[i] = static_cast<char>('0' + nanos % 10);
  std::string_view digits(frac, sizeof frac - 1);
  while (digits.back() == '0') digits.remove_suffix(1);
  out.insert(out.size() - 1, digits);
  return out;
}

// The text carries no zone, so one text can stand for two instants when clocks are set back.
std::string FormatLocalDateTime(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Error::New("parsing time \"" + std::string(s) + "\": not RFC 3339");
  };
  int Y, M, D, h, m, sec;
  // The length test comes before the first direct index, so s[4] to s[16] exist. Twenty characters
  // is the shortest form, with "Z" and no fraction.
  if (!digits(s, 0, 4, &Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &M) || s[7] != '-' ||
      !digits(s, 8, 2, &D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, &h) ||
      s[13] != ':' || !digits(s, 14, 2, &m) || s[16] != ':' || !digits(s, 17, 2, &sec)) {
    return bad();
  }
  // Hour 24 and leap second 60 are refused. The month is tested before daysIn uses it as an index.
  if (M < 1 || M > 12 || D < 1 || D > daysIn(Y, M) || h > 23 || m > 59 || sec > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      // ".5" gives 500000000. After nine digits the scale is 0, so further digits are accepted but
      // add nothing.
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // digits checks its own bounds, but the colon is read directly and needs the size test.
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // A positive offset is ahead of UTC and is subtracted below: 12:00:00+03:00 becomes 09:00:00
    // UTC.
    offset = (int64_t{oh} * 3600 + int64_t{om} * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
  int64_t total = days * 86400 + int64_t{h} * 3600 + int64_t{m} * 60 + sec - offset;
  // A time point counts nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The limit stays a second inside the range, so adding the nanoseconds cannot overflow.
  if (total > kLimit || total < -kLimit) {
    return Error::New("parsing time \"" + std::string(s) + "\": out of range");
  }
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(total) +
                                                               std::chrono::nanoseconds(nanos)));
}

namespace {

// Writes v/10^prec with the fraction's trailing zeros dropped (and no point when it is zero).
std::string fracText(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Takes digits from the right and keeps them from the first non-zero one on; what is left of v
  // is the whole part. With v = 1500 and prec = 3 the result is "1.5".
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating the lowest int64_t would overflow, so 1 is added before the negation and again
  // afterwards as unsigned: -5 gives 4 + 1 = 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fracText(u, 3) + "\xC2\xB5s";  // micro sign
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    // The text is built from the right: 3661.5 seconds leave "1.5s" and 61 minutes, which become
    // "1m1.5s" and then "1h1m1.5s".
    uint64_t secNanos = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = fracText(secNanos, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace vorta
