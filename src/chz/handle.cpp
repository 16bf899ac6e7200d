// The vendor cloud's marking requests through the tunnel: signing a withdrawal document, the
// status, a sign-in on demand, code checks, and any other path relayed to the True API with the
// agent's bearer (signing in again once when the True API refuses it).

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "chz/relay.h"
#include "chz/service.h"

namespace vorta::chz {

namespace {

// A document to sign is at most this large once decoded.
constexpr std::size_t kSignLimit = 262144;

// Only Err is filled in, and it carries the request's ID so that the answer can be matched to its
// request.
protocol::RPCResult fail(const protocol::RPCRequest& req, std::string_view code, std::string message) {
  protocol::RPCResult r;
  r.Err = protocol::Error{std::string(protocol::TypeError), req.ID, std::string(code), std::move(message)};
  return r;
}

// The body is always encoded as base64, so binary content such as a DER signature travels in the
// same field as JSON.
protocol::RPCResult reply(const protocol::RPCRequest& req, int status, protocol::HeaderMap headers,
                          std::string_view body) {
  protocol::RPCResult r;
  r.Reply.ID = req.ID;
  r.Reply.Status = status;
  r.Reply.Headers = std::move(headers);
  r.Reply.BodyB64 = Base64Encode(body);
  return r;
}

protocol::RPCResult jsonReply(const protocol::RPCRequest& req, std::string_view body) {
  return reply(req, 200, {{"Content-Type", "application/json"}}, body);
}

// What the signer needs to see of a withdrawal document before it signs.
struct SignGuardDoc {
  std::string inn;
  std::string action;
  // Only the number of entries counts; their content is not examined.
  std::size_t products = 0;
};

// The document read as an object with "inn" and "action" (strings) and "products" (an array of
// anything); other keys are ignored, a missing or null one is empty. A key of another kind, or a
// document that is no such object, gives nothing.
std::optional<SignGuardDoc> readSignGuardDoc(std::string_view doc) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, tested
  // on the next line.
  const nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  SignGuardDoc d;
  // A bare null counts as an empty document, so handleSign refuses it for its missing fields and
  // not as unreadable JSON.
  if (j.is_null()) return d;
  for (auto [key, out] : {std::pair{"inn", &d.inn}, {"action", &d.action}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = j.find("products"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    d.products = it->size();
  }
  return d;
}

struct CodesCheckRequest {
  std::vector<std::string> codes;
  std::string fiscalDriveNumber;
};

// An empty body and a bare null both give a request without codes, which CodesCheck answers with
// an empty response and no network call. A value of the wrong kind is an error that names the kind
// found.
Result<CodesCheckRequest> readCodesCheckRequest(std::string_view body) {
  CodesCheckRequest r;
  if (body.empty()) return r;
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  if (j.is_null()) return r;
  if (!j.is_object()) return Error::New(std::string("cannot unmarshal ") + j.type_name() + " into the request object");
  if (auto it = j.find("codes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error::New(std::string("cannot unmarshal ") + it->type_name() + " into field codes");
    for (const auto& c : *it) {
      if (!c.is_string() && !c.is_null()) {
        return Error::New(std::string("cannot unmarshal ") + c.type_name() + " into field codes of type string");
      }
      // A null entry becomes an empty string and is not dropped, so positions are kept: ["a",
      // null, "b"] gives three codes.
      r.codes.push_back(c.is_string() ? c.get<std::string>() : std::string());
    }
  }
  if (auto it = j.find("fiscalDriveNumber"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Error::New(std::string("cannot unmarshal ") + it->type_name() + " into field fiscalDriveNumber");
    }
    r.fiscalDriveNumber = it->get<std::string>();
  }
  return r;
}

// The body of a request: empty, or standard base64.
Result<std::string> decodeBody(const protocol::RPCRequest& req) {
  if (req.BodyB64.empty()) return std::string();
  return Base64Decode(req.BodyB64);
}

}  // namespace

// Four reserved paths are served by the agent itself. Any other path, including an unknown one
// that starts with two underscores, goes to relayCall.
protocol::RPCResult Service::Handle(const Ctx& ctx, const protocol::RPCRequest& req) {
  bool enabled = false;
  {
    // The lock ends before the dispatch, because the handlers take mu_ themselves.
    std::shared_lock lk(mu_);
    enabled = enabled_;
  }
  if (!enabled) return fail(req, protocol::CodeChzDisabled, "служба ЧЗ не активирована на этом агенте");

  if (req.Path == "__sign") return handleSign(ctx, req);
  if (req.Path == "__status") return jsonReply(req, StatusJSON(status()));
  if (req.Path == "__refresh") {
    // Success is answered with the status read after the sign-in, so the caller needs no separate
    // status request.
    if (auto r = Refresh(ctx); !r) return fail(req, protocol::CodeRefreshFailed, r.error().Message());
    return jsonReply(req, StatusJSON(status()));
  }
  if (req.Path == "__codes_check") return handleCodesCheckRPC(ctx, req);
  return relayCall(ctx, req);
}

protocol::RPCResult Service::handleSign(const Ctx& ctx, const protocol::RPCRequest& req) {
  // Decoded directly and not through decodeBody, because an empty body is an error here.
  auto doc = Base64Decode(req.BodyB64);
  if (!doc || doc->empty()) {
    return fail(req, protocol::CodeBadBodyB64, "пустое или некорректное тело для подписи");
  }
  // The limit applies to the decoded bytes: 262144 are accepted and 262145 refused.
  if (doc->size() > kSignLimit) {
    return fail(req, protocol::CodeSignTooLarge,
                "документ " + std::to_string(doc->size()) + " Б превышает лимит " + std::to_string(kSignLimit) + " Б");
  }
  auto guard = readSignGuardDoc(*doc);
  if (!guard) return fail(req, protocol::CodeSignNotJSON, "тело для подписи не является JSON-документом ЧЗ");
  // Valid JSON is not enough to get a signature. A document with inn and action but "products": []
  // has a count of 0 and is refused here.
  if (guard->inn.empty() || guard->action.empty() || guard->products == 0) {
    return fail(req, protocol::CodeSignNotWithdrawal,
                "тело не похоже на документ вывода из оборота (нужны inn, action, products)");
  }

  std::string thumb, store;
  {
    // Thumbprint and store are copied under one lock so that they belong together, and the signing
    // itself runs without the lock.
    std::shared_lock lk(mu_);
    thumb = thumb_;
    store = certStore_;
  }
  // The document is signed exactly as decoded, not written out again from the parsed JSON. A
  // detached signature matches only the same bytes, and a change in spacing or key order would
  // break it.
  auto signature = csp_->SignDetached(ctx, store, thumb, *doc);
  if (!signature) return fail(req, protocol::CodeSignFailed, signature.error().Message());
  if (Logger) {
    Logger->Info("чз: подписан документ вывода из оборота", "thumbprint", thumb, "action", guard->action, "marks",
                 guard->products, "bytes", doc->size());
  }
  return reply(req, 200, {{"Content-Type", "application/octet-stream"}}, *signature);
}

// Each stage has its own error code: bad base64, bad JSON, then a failed check.
protocol::RPCResult Service::handleCodesCheckRPC(const Ctx& ctx, const protocol::RPCRequest& req) {
  auto body = decodeBody(req);
  if (!body) return fail(req, protocol::CodeBadBodyB64, body.error().Message());
  auto request = readCodesCheckRequest(*body);
  if (!request) return fail(req, protocol::CodeBadJSON, request.error().Message());
  // An empty fiscalDriveNumber makes CodesCheck use the configured one. The emergency pause is
  // reported under the same code as other failed checks, so only the message tells them apart.
  auto checked = CodesCheck(ctx, request->codes, request->fiscalDriveNumber);
  if (!checked) return fail(req, protocol::CodeCodesCheckFailed, checked.error().Message());
  return jsonReply(req, CodesCheckResponseJSON(*checked));
}

protocol::RPCResult Service::relayCall(const Ctx& ctx, const protocol::RPCRequest& req) {
  auto body = decodeBody(req);
  if (!body) return fail(req, protocol::CodeBadBodyB64, body.error().Message());
  std::string base, bearer;
  {
    // Copies are taken so that no lock is held during the network calls, and Refresh below is
    // likewise called without it.
    std::shared_lock lk(mu_);
    base = baseURL_;
    bearer = bearer_;
  }
  auto answer = Relay(ctx, *httpc_, base, bearer, req.Method, req.Path, req.Headers, *body);
  if (!answer) return fail(req, protocol::CodeRelayFailed, answer.error().Message());
  // This is tested once, not in a loop: if the repeated request also gets 401, that answer goes
  // back to the cloud as an ordinary reply.
  if (answer->Status == 401) {
    if (Logger) Logger->Warn("чз: 401 от True API — обновляю bearer и повторяю", "path", req.Path);
    if (auto r = Refresh(ctx); !r) return fail(req, protocol::CodeAuthFailed, r.error().Message());
    {
      std::shared_lock lk(mu_);
      // The local copy still holds the refused bearer, so it must be read again after the sign-in.
      // The base address stays the one read at the start.
      bearer = bearer_;
    }
    // The method, path, headers and decoded body are those of the first attempt; only the bearer
    // differs.
    answer = Relay(ctx, *httpc_, base, bearer, req.Method, req.Path, req.Headers, *body);
    if (!answer) return fail(req, protocol::CodeRelayFailed, answer.error().Message());
  }
  // The True API's own status is passed on, so an error status in the answer arrives as a reply
  // and not as CodeRelayFailed.
  return reply(req, answer->Status, trimHeaders(answer->Headers), answer->Body);
}

}  // namespace vorta::chz
