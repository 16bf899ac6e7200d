/*
 * Posts a token or an activation code to the control API and decodes the answer, which has the
 * same shape for both calls. Rotate and Activate differ only in path and body; post does the
 * request, the status check and the wrapping of errors with the step that failed. A successful
 * Result means only that an answer was decoded: a refusal sent with a status below 400 arrives as
 * Valid == false, so callers must look at that field too.
 */
#include "cloudapi/client.h"

#include <nlohmann/json.hpp>

namespace vorta::cloudapi {

namespace {

using ojson = nlohmann::ordered_json;

// The paths passed to post begin with "/", so a base URL that kept its own would give a double
// slash.
std::string trimRightSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  // Both ends are inclusive, hence the + 1: for " ab\n" b is 1 and e is 2, which gives two
  // characters. Text of nothing but whitespace has already returned above.
  return std::string(s.substr(b, e - b + 1));
}

// Reads an optional string key; a value of another type is an error, null counts as absent.
Result<void> readString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Error::New(std::string("cannot unmarshal ") + it->type_name() + " into field " + key + " of type string");
  }
  out = it->get<std::string>();
  return {};
}

}  // namespace

std::string EncodeRotateRequest(const RotateRequest& r) {
  ojson j;
  j["token"] = r.Token;
  if (!r.AgentVersion.empty()) j["agent_version"] = r.AgentVersion;
  // The replace handler writes U+FFFD for bytes that are not UTF-8; the default handler would
  // throw from dump.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EncodeActivateRequest(const ActivateRequest& r) {
  ojson j;
  j["code"] = r.Code;
  j["agent_version"] = r.AgentVersion;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<RotateResponse> DecodeRotateResponse(std::string_view body) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line turns into an ordinary error.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  if (!j.is_object()) return Error::New(std::string("cannot unmarshal ") + j.type_name() + " into the answer object");
  RotateResponse r;
  // A missing or null "valid" leaves the flag false, so an answer has to say true outright to
  // count as valid.
  if (auto it = j.find("valid"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::New("cannot unmarshal " + std::string(it->type_name()) + " into field valid of type bool");
    r.Valid = it->get<bool>();
  }
  struct {
    const char* key;
    std::string* out;
  } fields[] = {{"token", &r.Token},         {"connection_id", &r.ConnectionID}, {"company_id", &r.CompanyID},
                {"fsrar_id", &r.FsrarID},    {"expires_at", &r.ExpiresAt},       {"error", &r.Error},
                {"tunnel_url", &r.TunnelURL}, {"tunnel_psk", &r.TunnelPSK}};
  // The first key of a wrong type fails the whole decode, so a partly filled answer is not
  // returned.
  for (const auto& f : fields) {
    if (auto ok = readString(j, f.key, *f.out); !ok) return ok.error();
  }
  if (auto it = j.find("tunnel_pool"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error::New("cannot unmarshal " + std::string(it->type_name()) + " into field tunnel_pool");
    for (const auto& e : *it) {
      if (!e.is_object()) return Error::New("cannot unmarshal " + std::string(e.type_name()) + " into a tunnel pool entry");
      config::TunnelPoolEntry entry;
      if (auto ok = readString(e, "url", entry.url); !ok) return ok.error();
      if (auto ok = readString(e, "kind", entry.kind); !ok) return ok.error();
      if (auto w = e.find("weight"); w != e.end() && !w->is_null()) {
        // Accepts whole numbers only: 5 passes, while 5.0 and "5" are errors. A missing or null
        // weight keeps the entry's default.
        if (!w->is_number_integer()) return Error::New("cannot unmarshal " + std::string(w->type_name()) + " into field weight of type int");
        entry.weight = w->get<int>();
      }
      r.TunnelPool.push_back(std::move(entry));
    }
  }
  return r;
}

Client::Client(std::string baseURL, std::string agentVersion, std::shared_ptr<const net::HttpClient> http)
    : baseURL_(trimRightSlashes(std::move(baseURL))), agentVersion_(std::move(agentVersion)), http_(std::move(http)) {
  if (!http_) {
    net::HttpClientOptions opts;
    opts.timeout = std::chrono::seconds(10);
    http_ = std::make_shared<net::HttpClient>(opts);
  }
}

Result<RotateResponse> Client::Rotate(const Ctx& ctx, const std::string& token) const {
  return post(ctx, "/rotate-egais-token", EncodeRotateRequest({token, agentVersion_}));
}

Result<RotateResponse> Client::Activate(const Ctx& ctx, const std::string& code) const {
  return post(ctx, "/activate-egais-agent", EncodeActivateRequest({code, agentVersion_}));
}

Result<RotateResponse> Client::post(const Ctx& ctx, const std::string& path, const std::string& body) const {
  net::HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + path;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = body;
  req.bodyLimit = kMaxAnswerBytes;
  // Checked before sending, so that a malformed request is reported as "build request" and not as
  // a failed post.
  if (auto ok = net::CheckRequest(req); !ok) return Error::Wrap("build request", ok.error());
  auto resp = http_->Do(ctx, req);
  if (!resp) return Error::Wrap("post " + path, resp.error());
  // A body that broke off is used as far as it was read.
  if (resp->status < 400) {
    // A body cut short, by a broken connection or by bodyLimit, usually no longer parses and ends
    // as a decode error.
    auto decoded = DecodeRotateResponse(resp->body);
    if (!decoded) return Error::Wrap("decode " + path, decoded.error());
    return decoded;
  }
  // The answer's text goes into the message without its outer whitespace, for example "post
  // /rotate-egais-token: HTTP 403: denied".
  return Error::New("post " + path + ": HTTP " + std::to_string(resp->status) + ": " + trimSpace(resp->body));
}

}  // namespace vorta::cloudapi
