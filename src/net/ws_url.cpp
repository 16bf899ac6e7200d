/*
 * Splits URL text into URLParts and puts it back together. ParseURLParts cuts off the fragment
 * first, then scheme, query, path and userinfo, and takes what is left as host and port. Each cut
 * shortens the text that the next one searches, so their order decides what a delimiter means. The
 * parts stay undecoded: PortNumber and PercentDecode turn a port or an escaped text into its value
 * as a separate step.
 */
#include "net/ws_url.h"

#include <cctype>
#include <charconv>

namespace vorta::net {

namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool validHostChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // international names pass as they are
  if (std::isalnum(u)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '%': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string URLParts::HostForURL() const { return ipv6 ? "[" + host + "]" : host; }

std::string URLParts::HostPort() const {
  std::string s = HostForURL();
  if (!port.empty()) s += ":" + port;
  return s;
}

std::string URLParts::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (hasAuthority) {
    s += "//";
    if (hasUserinfo) s += userinfo + "@";
    s += HostPort();
  }
  s += path;
  if (hasQuery) s += "?" + query;
  if (hasFragment) s += "#" + fragment;
  return s;
}

Result<URLParts> ParseURLParts(std::string_view text) {
  // Checked over the whole text before any cut, so no part can hold a CR or LF.
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Error::New("invalid control character in URL");
  }
  URLParts u;
  std::string_view rest = text;

  // The fragment goes first, since a "?" or ":" after "#" belongs to it.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    u.hasFragment = true;
    rest = rest.substr(0, h);
  }
  // Scheme: letters first, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  // Text without "//" still succeeds, with no host: proxy.local:3128 gives scheme proxy.local and
  // path 3128, a case ProxyForURL tests for.
  if (rest.substr(0, 2) != "//") {
    u.path = std::string(rest);
    return u;
  }
  rest = rest.substr(2);
  u.hasAuthority = true;
  std::string_view authority = rest;
  if (auto s = rest.find('/'); s != std::string_view::npos) {
    authority = rest.substr(0, s);
    u.path = std::string(rest.substr(s));
  }
  // The last "@" ends the userinfo, so a password may itself hold one.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    u.hasUserinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view portText;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    u.ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error::New("invalid port \"" + std::string(after) + "\" after host");
      portText = after.substr(1);
    }
    for (char c : u.host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '%') {
        return Error::New("invalid IPv6 host \"" + u.host + "\"");
      }
    }
  } else {
    std::string_view hostText = authority;
    // Splitting at the last colon leaves any others in hostText, where validHostChar rejects them;
    // an IPv6 address therefore needs brackets.
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      hostText = authority.substr(0, colon);
      portText = authority.substr(colon + 1);
    }
    for (char c : hostText) {
      if (!validHostChar(c)) {
        return Error::New("invalid character \"" + std::string(1, c) + "\" in host name");
      }
    }
    u.host = std::string(hostText);
  }
  // The range is left to PortNumber, so 99999 passes here. A bare trailing colon gives an empty
  // port, the same as none.
  for (char c : portText) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return Error::New("invalid port \":" + std::string(portText) + "\" after host");
    }
  }
  u.port = std::string(portText);
  return u;
}

std::optional<unsigned short> PortNumber(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so 80a fails the end test; a number too big for
  // unsigned fails through ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the "%"; a cut-off or non-hex escape is copied as it stands. %41
    // gives 4 * 16 + 1 = 65, the letter A.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace vorta::net
