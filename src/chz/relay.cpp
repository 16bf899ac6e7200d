#include "chz/relay.h"

#include <algorithm>
#include <map>

#include "base/quote.h"
#include "base/text.h"
#include "chz/answer.h"
#include "net/http_client.h"
#include "net/ws_url.h"

namespace vorta::chz {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool absolute(std::string_view path) { return path.starts_with("http://") || path.starts_with("https://"); }

// A host name in the form it is compared in: lower case, without a final dot.
std::string comparable(std::string_view host) {
  std::string h = lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

bool isAddress(const net::URLParts& u) {
  return u.ipv6 || std::all_of(u.host.begin(), u.host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The domain whose hosts belong to the operator: the base's host without its first label, when
// that leaves at least two labels; else the host itself.
std::string operatorDomain(const std::string& host) {
  const auto dot = host.find('.');
  if (dot == std::string::npos) return host;
  std::string parent = host.substr(dot + 1);
  return parent.find('.') == std::string::npos ? host : parent;
}

}  // namespace

std::string composeURL(std::string_view base, std::string_view path) {
  if (absolute(path)) return std::string(path);
  std::string target = TrimTrailingSlashes(base);
  if (path.empty()) return target;
  if (!path.starts_with('/')) target += '/';
  target += path;
  return target;
}

protocol::HeaderMap trimHeaders(const protocol::HeaderMap& headers) {
  protocol::HeaderMap out;
  for (const auto& [name, value] : headers) {
    const std::string n = lower(name);
    if (n == "connection" || n == "keep-alive" || n == "transfer-encoding" || n == "content-encoding") continue;
    out.emplace(name, value);
  }
  return out;
}

Result<void> checkAbsoluteTarget(std::string_view base, std::string_view target) {
  auto t = net::ParseURLParts(target);
  if (!t) return Error::Wrap("relay: адрес " + QuoteText(target) + " не разобран", t.error());
  if (t->scheme != "https") {
    return Error::New("relay: полный адрес " + QuoteText(target) + " отклонён: bearer передаётся только по https");
  }
  auto b = net::ParseURLParts(base);
  if (!b || b->host.empty()) return Error::New("relay: полный адрес отклонён: у base_url нет хоста");
  const std::string host = comparable(t->host);
  const std::string baseHost = comparable(b->host);
  bool allowed = host == baseHost;
  if (!allowed && !isAddress(*b)) {
    const std::string domain = operatorDomain(baseHost);
    allowed = host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
  }
  if (!allowed) {
    return Error::New("relay: полный адрес " + QuoteText(target) + " отклонён: хост " + QuoteText(t->host) +
                      " не принадлежит оператору True API (" + baseHost + ")");
  }
  return {};
}

Result<RelayAnswer> Relay(const Ctx& ctx, const net::HttpClient& httpc, const std::string& base,
                          const std::string& bearer, const std::string& method, const std::string& path,
                          const protocol::HeaderMap& headers, const std::string& body) {
  if (base.empty()) return Error::New("relay: base_url пуст");
  if (bearer.empty()) return Error::New("relay: bearer пуст (служба не активирована)");
  net::HttpRequest req;
  req.method = method.empty() ? "GET" : method;
  req.url = composeURL(base, path);
  if (absolute(path)) {
    if (auto ok = checkAbsoluteTarget(base, req.url); !ok) return ok.error();
  }
  req.body = body;

  // Canonical names; a later header replaces an earlier one of the same name. The agent's own
  // Authorization goes out, never the cloud's; an encoded answer could not be relayed as it is
  // (the reply drops Content-Encoding), so none is asked for.
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    const std::string canonical = net::CanonicalHeaderKey(name);
    if (canonical == "Authorization" || canonical == "Host" || canonical == "Accept-Encoding") continue;
    out[canonical] = value;
  }
  out["Authorization"] = "Bearer " + bearer;
  if (!out.contains("Accept")) out["Accept"] = "application/json";
  for (auto& [name, value] : out) req.headers.push_back({name, std::move(value)});

  auto resp = fetchAnswer(ctx, httpc, std::move(req), kRelayAnswerLimit);
  if (!resp) return resp.error();
  if (resp->truncated) return Error::Wrap("relay", tooLarge(kRelayAnswerLimit));
  return RelayAnswer{resp->status, protocol::HeaderMap(resp->headers.begin(), resp->headers.end()),
                     std::move(resp->body)};
}

}  // namespace vorta::chz
