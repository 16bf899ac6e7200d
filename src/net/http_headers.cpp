// Header names and request checks that need no transfer.

#include <curl/curl.h>

#include "net/http_client.h"

namespace vorta::net {

namespace {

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

std::vector<std::string> HttpResponse::Values(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const auto& h : headerList) {
    if (h.name == key) out.push_back(h.value);
  }
  return out;
}

Result<void> CheckRequest(const HttpRequest& req) {
  if (!req.method.empty() && !isToken(req.method)) {
    return Error::New("invalid method " + quoted(req.method));
  }
  CURLU* u = curl_url();
  if (u == nullptr) return Error::New("parse url: out of memory");
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
  std::string scheme;
  if (uc == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s != nullptr) scheme = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) {
    return Error::New("parse " + quoted(req.url) + ": " + curl_url_strerror(uc));
  }
  if (scheme != "http" && scheme != "https") {
    return Error::New("parse " + quoted(req.url) + ": unsupported protocol scheme " +
                      quoted(scheme));
  }
  return {};
}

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
