#pragma once
// A small parser for the absolute URLs of outbound connections (ws, wss, http, https, proxies):
// scheme://[userinfo@]host[:port][/path][?query][#fragment]. Parts keep their text as given
// (no percent-decoding) except the scheme, which is lower-cased, and the host of an IPv6
// literal, which loses its brackets.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorta::net {

struct URLParts {
  std::string scheme;
  bool hasAuthority = false;  // "//" followed the scheme
  std::string userinfo;
  bool hasUserinfo = false;
  std::string host;           // without the brackets of an IPv6 literal
  bool ipv6 = false;
  std::string port;           // digits as given; empty when absent
  std::string path;           // as given; for a URL without "//" the opaque rest
  std::string query;
  bool hasQuery = false;      // a "?" was present (the query may still be empty)
  std::string fragment;
  bool hasFragment = false;

  // host[:port] as written in the URL, brackets included for IPv6.
  std::string HostPort() const;
  // The host as it goes into a URL or a Host header (brackets for IPv6).
  std::string HostForURL() const;
  // The whole URL put back together.
  std::string String() const;
};

// Fails on control characters, a bad port, a malformed IPv6 literal or a host with characters
// that no host name has.
Result<URLParts> ParseURLParts(std::string_view text);

// The number of a port written in decimal, if it is one (0 to 65535).
std::optional<unsigned short> PortNumber(std::string_view text);

// Decodes %XX escapes (used for the user name and password of a proxy URL).
std::string PercentDecode(std::string_view text);

}  // namespace vorta::net
