/*
 * Sends one batch of marking codes to a CDN host and turns the answer into results with a local
 * verdict. CodesCheck validates its inputs, posts the batch and sorts out the status before
 * anything is parsed. Parsing is strict about types: one field of the wrong JSON type fails the
 * whole answer, while absent fields keep their defaults. Sellable is filled in last, from the
 * parsed flags and the expiry date. No state is kept between calls, and the choice of host and
 * token is the caller's.
 */
#include "chz/codes_check.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chz/answer.h"
#include "chz/auth.h"
#include "net/http_client.h"

namespace vorta::chz {

namespace {

constexpr auto kSingleRequestTimeout = std::chrono::seconds(10);

Error typeError(const nlohmann::json& v, std::string_view field, std::string_view want) {
  return Error::New(std::string("cannot unmarshal ") + v.type_name() + " into field " + std::string(field) +
                    " of type " + std::string(want));
}

// An absent or null key is no error and leaves out untouched; the bool and integer readers below
// work the same way. A flag the operator omits therefore stays false, which for "found" or "valid"
// means not sellable.
Result<void> readString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(*it, key, "string");
  out = it->get<std::string>();
  return {};
}

Result<void> readBool(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return typeError(*it, key, "bool");
  out = it->get<bool>();
  return {};
}

Result<void> readInt(const nlohmann::json& obj, const char* key, long long& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return typeError(*it, key, "int");
  out = it->get<long long>();
  return {};
}

Result<CodeCheckResult> readResult(const nlohmann::json& v) {
  CodeCheckResult r;
  // A null element becomes a default result instead of being skipped, so the later results keep
  // their positions; with Found false it cannot be sellable.
  if (v.is_null()) return r;
  if (!v.is_object()) return typeError(v, "codes", "object");
  // Each key is paired with the address of its field in r, and the first wrong type ends the
  // reading.
  for (auto [key, out] : {std::pair{"cis", &r.CIS}, {"gtin", &r.GTIN}, {"expireDate", &r.ExpireDate}}) {
    if (auto ok = readString(v, key, *out); !ok) return ok.error();
  }
  for (auto [key, out] : {std::pair{"found", &r.Found}, {"valid", &r.Valid}, {"verified", &r.Verified},
                          {"realizable", &r.Realizable}, {"utilised", &r.Utilised}, {"isBlocked", &r.IsBlocked},
                          {"sold", &r.Sold}, {"grayZone", &r.GrayZone}}) {
    if (auto ok = readBool(v, key, *out); !ok) return ok.error();
  }
  if (auto ok = readInt(v, "errorCode", r.ErrorCode); !ok) return ok.error();
  return r;
}

// The answer's reqId, reqTimestamp (any JSON value: a string gives its contents, anything else
// its JSON text) and codes; other keys are ignored.
Result<CodesAnswer> readAnswer(std::string_view body) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  if (!j.is_object()) return Error::New(std::string("cannot unmarshal ") + j.type_name() + " into the answer object");
  CodesAnswer a;
  if (auto ok = readString(j, "reqId", a.ReqID); !ok) return ok.error();
  if (auto it = j.find("reqTimestamp"); it != j.end() && !it->is_null()) {
    // A number such as 1700000000000 becomes the text "1700000000000". The loops below also strip
    // quotes that belong to a string's own contents.
    std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    while (!text.empty() && text.front() == '"') text.erase(text.begin());
    while (!text.empty() && text.back() == '"') text.pop_back();
    a.ReqTimestamp = std::move(text);
  }
  if (auto it = j.find("codes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return typeError(*it, "codes", "array");
    a.Results.reserve(it->size());
    for (const auto& v : *it) {
      auto r = readResult(v);
      if (!r) return r.error();
      a.Results.push_back(std::move(*r));
    }
  }
  return a;
}

}  // namespace

// The zone offset in the text is ignored, and the written clock is taken as local time:
// "2030-05-01T10:00:00+03:00" expires at 10:00 on this computer, wherever it stands. A bare
// "2030-05-01" expires at local midnight as that day begins. An empty or unreadable date counts as
// not expired.
bool expiredAtLocal(std::string_view expireDate, SysTime now) {
  const std::string text = TrimSpace(expireDate);
  if (text.empty()) return false;
  // The date and clock as written, read for a moment as if they were UTC.
  std::string wall;
  if (ParseRFC3339(text)) {
    // 19 is the length of "2030-05-01T10:00:00". A fraction after it is kept, while the offset or
    // "Z" is cut off and replaced by "Z".
    std::size_t end = 19;
    if (end < text.size() && text[end] == '.') {
      ++end;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    }
    wall = text.substr(0, end) + "Z";
  } else if (text.size() == 10) {
    wall = text + "T00:00:00Z";
  } else {
    return false;
  }
  auto asUTC = ParseRFC3339(wall);
  // Catches text of ten characters that is not a date, since the length was all that had been
  // checked.
  if (!asUTC) return false;
  // The same date and clock in the computer's time zone.
  const auto secs = std::chrono::floor<std::chrono::seconds>(*asUTC);
  const std::time_t civil = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  if (gmtime_r(&civil, &tm) == nullptr) return false;
  // gmtime_r sets this to 0, meaning no summer time; -1 makes mktime work it out for the date,
  // without which summer dates could be an hour off.
  tm.tm_isdst = -1;
  const std::time_t local = std::mktime(&tm);
  // time_t is handled in whole seconds here, so the fraction split off above is added back.
  const SysTime instant = std::chrono::system_clock::from_time_t(local) + (*asUTC - secs);
  // The expiry instant itself already counts as expired.
  return !(now < instant);
}

// All five positive flags must be set and both negative ones clear. GrayZone and ErrorCode play no
// part in the verdict.
bool sellable(const CodeCheckResult& r, SysTime now) {
  return r.Found && r.Utilised && r.Valid && r.Verified && r.Realizable && !r.Sold && !r.IsBlocked &&
         !expiredAtLocal(r.ExpireDate, now);
}

Result<CodesAnswer> CodesCheck(const Ctx& ctx, const net::HttpClient* httpc, const std::string& host,
                               const std::string& certTK, const std::string& fiscalDriveNumber,
                               const std::string& inn, const std::vector<std::string>& codes,
                               const std::function<SysTime()>& now) {
  std::unique_ptr<net::HttpClient> own;
  httpc = &clientOr(httpc, own, kSingleRequestTimeout);
  if (host.empty()) return Error::New("codes/check: нет CDN-хоста");
  if (certTK.empty()) return Error::New("codes/check: нет CertTK");
  // An empty batch succeeds without a request, but only after the host and token checks, so
  // missing settings still show as errors.
  if (codes.empty()) return CodesAnswer{};

  nlohmann::ordered_json body;
  // Only the first kCodesPerRequest codes are sent, so a caller with more has to split the list.
  const std::size_t n = std::min(codes.size(), kCodesPerRequest);
  body["codes"] = std::vector<std::string>(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(n));
  if (!fiscalDriveNumber.empty()) body["fiscalDriveNumber"] = fiscalDriveNumber;
  if (!inn.empty()) body["inn"] = inn;
  net::HttpRequest req;
  req.method = "POST";
  req.url = TrimTrailingSlashes(host) + std::string(kCodesCheckPath);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"X-API-KEY", certTK}};
  // Codes may hold bytes that are not valid UTF-8; they are replaced here, where the default
  // handler would throw.
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto resp = fetchAnswer(ctx, *httpc, std::move(req), kCodesAnswerLimit);
  if (!resp) return resp.error();
  // Both sentinels are returned unwrapped so that callers can recognise them, and both tests must
  // come before the general one, which would turn them into plain status errors.
  if (resp->status == 401) return ErrCertTKRejected;
  if (resp->status == 203) return ErrEmergency;
  if (resp->status != 200) {
    return Error::New("codes/check: status " + std::to_string(resp->status) + ": " + cutBody(resp->body));
  }
  if (resp->truncated) return Error::Wrap("codes/check", tooLarge(kCodesAnswerLimit));
  auto answer = readAnswer(resp->body);
  if (!answer) {
    return Error::Wrapped("codes/check: parse: " + answer.error().Message() + " (body: " + cutBody(resp->body) + ")",
                          answer.error());
  }
  // The clock is read once, so every code of the batch is judged at the same moment.
  const SysTime t = now ? now() : std::chrono::system_clock::now();
  for (auto& r : answer->Results) r.Sellable = sellable(r, t);
  return answer;
}

}  // namespace vorta::chz
