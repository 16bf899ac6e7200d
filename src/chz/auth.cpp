/*
 * Runs the sign-in as a chain: getChallenge fetches a uuid and a text, the CSP signs that text,
 * and signIn posts the signature under the same uuid to get the token. Both requests go through
 * exchange, which judges status and size, and readStrings, which picks the fields out. The first
 * failing step ends the chain, and AuthFlow puts the step's name before its error.
 */
#include "chz/auth.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "base/utf8.h"
#include "chz/answer.h"
#include "net/http_client.h"

namespace vorta::chz {

namespace {

// The limit of cutBody, for short quotes in error messages.
constexpr std::size_t kBodyShown = 200;
// A status error carries the answer's body, but not megabytes of it: the text goes into the
// log and the configuration file.
constexpr std::size_t kStatusBodyShown = std::size_t{64} << 10;

// body cut to at most max bytes, without splitting a character.
std::string cutAtCharacter(std::string_view body, std::size_t max) {
  if (body.size() <= max) return std::string(body);
  // Bytes of the form 10xxxxxx continue a character, so the cut steps back to a character's first
  // byte. With max 200 and a two-byte character at 199 and 200, end becomes 199. The "…" is added
  // on top of max.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return std::string(body.substr(0, end)) + "…";
}

Error statusError(const net::HttpResponse& resp) {
  return Error::New("status " + std::to_string(resp.status) + ": " +
                    cutAtCharacter(TrimSpace(resp.body), kStatusBodyShown));
}

// The string fields of an answer object; a field of another kind, or an answer that is not an
// object, is a parse failure.
Result<void> readStrings(std::string_view body, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // The false turns exceptions off; broken text comes back as a discarded value instead.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  if (!j.is_object()) return Error::New(std::string("cannot unmarshal ") + j.type_name() + " into the answer object");
  for (const auto& [key, out] : fields) {
    auto it = j.find(key);
    // A missing or null field is no error and leaves the target as it was, so callers must check
    // for empty strings themselves.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Error::New(std::string("cannot unmarshal ") + it->type_name() + " into field " + key + " of type string");
    }
    *out = it->get<std::string>();
  }
  return {};
}

Error parseError(const Error& cause, std::string_view body) {
  return Error::Wrapped("parse response: " + cause.Message() + " (body: " + cutBody(body) + ")", cause);
}

// One request of the exchange; the answer is read whole up to the limit.
Result<net::HttpResponse> exchange(const Ctx& ctx, const net::HttpClient& httpc, net::HttpRequest req) {
  auto resp = fetchAnswer(ctx, httpc, std::move(req), kAuthAnswerLimit);
  if (!resp) return resp.error();
  // The status is judged before the size, so an oversized error page is reported by its status and
  // not as an answer that is too large.
  if (resp->status != 200) return statusError(*resp);
  if (resp->truncated) return tooLarge(kAuthAnswerLimit);
  return resp;
}

struct Challenge {
  std::string uuid;
  std::string data;
};

Result<Challenge> getChallenge(const Ctx& ctx, const net::HttpClient& httpc, const std::string& base) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = TrimTrailingSlashes(base) + "/auth/key";
  req.headers = {{"Accept", "application/json"}};
  auto resp = exchange(ctx, httpc, std::move(req));
  if (!resp) return resp.error();
  Challenge c;
  if (auto ok = readStrings(resp->body, {{"uuid", &c.uuid}, {"data", &c.data}}); !ok) {
    return parseError(ok.error(), resp->body);
  }
  // Catches fields that were missing, null or empty, which readStrings lets pass.
  if (c.uuid.empty() || c.data.empty()) return Error::New("empty uuid or data in response");
  return c;
}

// The uuid ties the signature to the challenge it answers, so it must come from the same
// getChallenge call.
Result<std::string> signIn(const Ctx& ctx, const net::HttpClient& httpc, const std::string& base,
                           const std::string& uuid, const std::string& signature) {
  // The ordered type keeps the keys as inserted: "uuid", then "data".
  nlohmann::ordered_json body;
  body["uuid"] = uuid;
  // The signature is raw bytes and has to become text to travel in JSON.
  body["data"] = Base64Encode(signature);
  net::HttpRequest req;
  req.method = "POST";
  req.url = TrimTrailingSlashes(base) + "/auth/simpleSignIn";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw.
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto resp = exchange(ctx, httpc, std::move(req));
  if (!resp) return resp.error();
  std::string token;
  if (auto ok = readStrings(resp->body, {{"token", &token}}); !ok) return parseError(ok.error(), resp->body);
  if (token.empty()) return Error::New("empty token in response: " + cutBody(resp->body));
  return token;
}

}  // namespace

std::string cutBody(std::string_view body) { return cutAtCharacter(body, kBodyShown); }

Result<AuthResult> AuthFlow(const Ctx& ctx, const net::HttpClient* httpc, CSP& csp, const std::string& base,
                            const std::string& store, const std::string& thumbprint, const ProgressFn& progress,
                            const std::function<SysTime()>& now) {
  // Declared at function level so that a client made here lives through both requests.
  std::unique_ptr<net::HttpClient> own;
  if (httpc == nullptr) {
    own = std::make_unique<net::HttpClient>(net::HttpClientOptions{.timeout = std::chrono::seconds(30)});
    httpc = own.get();
  }
  auto say = [&](const std::string& line) {
    // An empty function means nobody is watching, and the line is dropped.
    if (progress) progress(line);
  };

  say("→ GET " + base + "/auth/key");
  auto challenge = getChallenge(ctx, *httpc, base);
  if (!challenge) return Error::Wrap("auth/key", challenge.error());
  say("✓ challenge получен: uuid=" + challenge->uuid + ", data длина=" + std::to_string(challenge->data.size()));
  say("→ подписание challenge через csptest");

  // The challenge text is signed exactly as it came, with no decoding of any kind.
  auto signature = csp.SignPKCS7(ctx, store, thumbprint, challenge->data);
  if (!signature) return Error::Wrap("sign challenge", signature.error());
  say("✓ подпись готова: длина=" + std::to_string(signature->size()) + " байт");
  say("→ POST " + base + "/auth/simpleSignIn");

  auto token = signIn(ctx, *httpc, base, challenge->uuid, *signature);
  if (!token) return Error::Wrap("auth/simpleSignIn", token.error());
  // The clock is read after the token has arrived, so a slow signing step does not shorten the
  // lifetime. A caller can pass now to fix the time.
  const SysTime t = now ? now() : std::chrono::system_clock::now();
  return AuthResult{std::move(*token), t + kBearerLifetime};
}

}  // namespace vorta::chz
