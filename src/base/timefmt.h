#pragma once
// Time and duration text: RFC 3339 timestamps and the compact duration form ("1m0s", "1.5s").

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorta {

using SysTime = std::chrono::system_clock::time_point;

// "2026-12-15T02:48:15Z": UTC, whole seconds.
std::string FormatRFC3339(SysTime t);
// "2026-12-15T02:48:15.1234Z": UTC with the fraction of the second up to nine digits, trailing
// zeros dropped (no point when the time is a whole second).
std::string FormatRFC3339Nano(SysTime t);
// Accepts "Z" or a numeric offset and an optional fraction of a second.
Result<SysTime> ParseRFC3339(std::string_view s);
// The stored-time forms: a held time that may be zero (SysTime{}, "none") as RFC 3339 text in
// UTC or "" for zero, and text back to a time, zero when it is empty or does not parse.
std::string FormatTimeOrEmpty(SysTime t);
SysTime ParseTimeOrZero(std::string_view s);
// Local time as "YYYY-MM-DD HH:MM:SS".
std::string FormatLocalDateTime(SysTime t);

// The compact duration text: "0s", "500ms", "1.5s", "1m0s", "1h0m0s", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vorta
