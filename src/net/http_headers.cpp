// Header names and request checks that need no transfer.

#include "net/http_client.h"
#include "net/ws_url.h"

namespace vorta::net {

namespace {

// Accepts ASCII letters, digits and the listed punctuation. The explicit ranges keep the result
// independent of the locale, and spaces, colons, control characters and bytes above 127 are
// refused.
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

}  // namespace

// The flag upper starts true and is set again after each "-", so "x-REQUEST-id" becomes
// "X-Request-Id". Digits and other symbols pass through unchanged and do not start a new word:
// "x_id" becomes "X_id".
std::string CanonicalHeaderKey(std::string_view name) {
  if (!isToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// Only the wanted name is canonicalised here; the exact comparison relies on headerList already
// holding canonical names, as ResponseReader stores them. No match gives an empty vector.
std::vector<std::string> HttpResponse::Values(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const auto& h : headerList) {
    if (h.name == key) out.push_back(h.value);
  }
  return out;
}

Result<void> CheckRequest(const HttpRequest& req) {
  // An empty method passes because it stands for GET.
  if (!req.method.empty() && !isToken(req.method)) {
    return Error::New("invalid method " + quoted(req.method));
  }
  auto u = ParseURLParts(req.url);
  if (!u) return Error::Wrap("parse " + quoted(req.url), u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return Error::New("parse " + quoted(req.url) + ": unsupported protocol scheme " + quoted(u->scheme));
  }
  if (!u->hasAuthority || u->host.empty()) return Error::New("parse " + quoted(req.url) + ": no host");
  // An empty port is accepted here, since RouteRequest later fills in 443 or 80 from the scheme.
  if (!u->port.empty() && !PortNumber(u->port)) {
    return Error::New("parse " + quoted(req.url) + ": invalid port " + quoted(u->port));
  }
  // The target goes on the request line as it is: a space would end it early.
  if (req.url.find(' ') != std::string::npos) {
    return Error::New("parse " + quoted(req.url) + ": invalid space in URL");
  }
  return {};
}

// Stops at the first bad header. RequestHead copies values unchanged, so a line break inside one
// would start another header line. An empty value is valid, and the error names the header without
// repeating its value.
Result<void> CheckHeaders(const HttpHeaders& headers) {
  for (const auto& h : headers) {
    if (!isToken(h.name)) return Error::New("invalid header field name " + quoted(h.name));
    for (char c : h.value) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return Error::New("invalid header field value for " + quoted(h.name));
      }
    }
  }
  return {};
}

}  // namespace vorta::net
