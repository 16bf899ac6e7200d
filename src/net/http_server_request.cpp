// The request and answer records of the HTTP server: header look-ups and plain answers.

#include <cctype>

#include "net/http_server.h"

namespace vorta::net {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, so bytes above 127 must go
    // through unsigned char where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return {};
}

std::string ServerRequest::RawHeader(std::string_view name) const {
  std::string_view head = rawHead;
  // Skip the request line; every later line is "name:value".
  size_t pos = head.find("\r\n");
  // Here pos is at the line break before the next header. With "GET / HTTP/1.1\r\nA: b\r\n\r\n" it
  // is 14, the line spans 16 to 20, and the next round finds a break right at 22, the blank line
  // that ends the head.
  while (pos != std::string_view::npos) {
    pos += 2;
    const size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    std::string_view line = head.substr(pos, end - pos);
    const size_t colon = line.find(':');
    // The name must reach right up to the colon: "A : b" does not match "A".
    if (colon != std::string_view::npos && equalFold(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      return std::string(value);
    }
    pos = end;
  }
  return {};
}

ServerResponse PlainTextAnswer(int status, std::string_view text) {
  ServerResponse r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

void ServerResponse::SetHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    // A repeated name replaces the first value in place and keeps the spelling it was first set
    // with, so this method adds no duplicates.
    if (equalFold(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

}  // namespace vorta::net
