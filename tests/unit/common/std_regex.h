#pragma once
// Regular-expression matchers that mean the same everywhere. GoogleTest's own MatchesRegex and
// ContainsRegex use POSIX regular expressions on Linux but a tiny built-in dialect on Windows
// (no brackets, braces or groups), so tests that run on both use ECMAScript patterns instead.

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace vorta::testutil {

MATCHER_P(MatchesStdRegex, pattern, std::string("matches /") + pattern + "/") {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

MATCHER_P(ContainsStdRegex, pattern, std::string("contains /") + pattern + "/") {
  return std::regex_search(std::string(arg), std::regex(pattern));
}

}  // namespace vorta::testutil
