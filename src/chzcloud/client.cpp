/*
 * Carries the marking API's requests over HTTP and sorts their outcomes. Pulls go through getJSON
 * and a decoder, and a failure of either comes back as an Error. Openings and keg taps go through
 * postRecord, which sets its own time limit and applies a stricter test of what counts as
 * delivered, because a record wrongly taken as delivered would be lost. Once a record is
 * delivered, an answer that cannot be decoded no longer makes the call fail; the caller gets a
 * neutral value instead.
 */
#include "chzcloud/client.h"

#include <algorithm>

#include "chzcloud/json_util.h"
#include "docqueue/store.h"
#include "net/http_client.h"
#include "transport/logger.h"

namespace vorta::chzcloud {

namespace {

constexpr std::string_view kCatalogPath = "/api/agent/chz/catalog";
constexpr std::string_view kOstatkiPath = "/api/agent/chz/ostatki";
constexpr std::string_view kCertTKPath = "/api/agent/chz/certtk";

using Params = std::vector<std::pair<std::string, std::string>>;

// The query-component escaping of HTML forms: unreserved characters stay, a space becomes "+",
// every other byte %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that c >> 4 stays a valid index from 0 to 15 for non-ASCII
  // text; the two UTF-8 bytes C3 A9, for instance, become "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "k1=v1&k2=v2" with the keys in alphabetical order; parameters with empty values are left out.
std::string encodeQuery(Params params) {
  // Empty values go before the separators are placed, so no stray "&" is left. With inn "77" and
  // connectionId "a b" the result is "connectionId=a+b&inn=77"; with an empty connectionId it is
  // just "inn=77".
  std::erase_if(params, [](const auto& p) { return p.second.empty(); });
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

// True for an empty string as well, which lets postRecord accept an answer without a body.
bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// A JSON record for the marking API, with the agent secret.
net::HttpRequest jsonPost(std::string url, const std::string& secret, std::string body) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}, {"X-Agent-Secret", secret}};
  req.body = std::move(body);
  // Caps the answer at 1 MiB (1 << 20 bytes).
  req.bodyLimit = detail::kMaxAnswerBytes;
  return req;
}

}  // namespace

std::shared_ptr<Client> New(std::string baseURL, std::string secret, std::shared_ptr<docqueue::Store> store,
                            std::shared_ptr<docqueue::Store> deadLetter, std::shared_ptr<const net::HttpClient> httpc,
                            std::shared_ptr<const transport::Logger> logger, ClientOptions opts) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  if (!httpc) httpc = std::make_shared<const net::HttpClient>(net::HttpClientOptions{.timeout = kHTTPTimeout});
  if (!logger) logger = std::make_shared<const transport::Logger>("info");
  // The constructor is private and open to this friend function only, which std::make_shared could
  // not use; hence the plain new.
  return std::shared_ptr<Client>(new Client(std::move(baseURL), std::move(secret), std::move(store),
                                            std::move(deadLetter), std::move(httpc), std::move(logger),
                                            std::move(opts)));
}

// Stores its arguments as they come. Trimming the base URL and replacing a null HTTP client or
// logger is done in New, so the other methods use httpc_ and logger_ without testing them.
Client::Client(std::string baseURL, std::string secret, std::shared_ptr<docqueue::Store> store,
               std::shared_ptr<docqueue::Store> deadLetter, std::shared_ptr<const net::HttpClient> httpc,
               std::shared_ptr<const transport::Logger> logger, ClientOptions opts)
    : baseURL_(std::move(baseURL)),
      secret_(std::move(secret)),
      store_(std::move(store)),
      deadLetter_(std::move(deadLetter)),
      httpc_(std::move(httpc)),
      logger_(std::move(logger)),
      opts_(std::move(opts)) {}

Client::~Client() = default;

// Wall-clock time, for stamps and deadlines that are compared with calendar dates.
SysTime Client::now() const { return opts_.now ? opts_.now() : std::chrono::system_clock::now(); }

// Separate from now() because rejection pauses measure elapsed time and must not stretch or shrink
// when the system clock is set.
Clock::time_point Client::steadyNow() const { return opts_.steadyNow ? opts_.steadyNow() : Clock::now(); }

// ---- requests --------------------------------------------------------------------------------

Result<std::string> Client::getJSON(const Ctx& ctx, const std::string& path, const Params& params) const {
  net::HttpRequest req;
  req.method = "GET";
  req.url = baseURL_ + path;
  // The "?" is added only when a parameter is left after the empty ones are dropped.
  if (std::string query = encodeQuery(params); !query.empty()) req.url += "?" + query;
  req.headers = {{"Accept", "application/json"}, {"X-Agent-Secret", secret_}};
  auto resp = httpc_->Do(ctx, req);
  if (!resp) return resp.error();
  // A body that broke off is decoded as far as it came; the decoder then refuses it.
  if (resp->status < 200 || resp->status > 299) {
    return Error::New("chzcloud: GET " + path + " status " + std::to_string(resp->status));
  }
  return std::move(resp->body);
}

// Success rests on the status alone; the answer's body is not looked at. Unlike postRecord it sets
// no time limit of its own.
Result<void> Client::postJSON(const Ctx& ctx, const std::string& path, const std::string& body) const {
  auto resp = httpc_->Do(ctx, jsonPost(baseURL_ + path, secret_, body));
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status > 299) {
    return Error::New("chzcloud: POST " + path + " status " + std::to_string(resp->status));
  }
  return {};
}

SendResult<std::string> Client::postRecord(const Ctx& ctx, const std::string& path, const std::string& body,
                                           Clock::duration limit) const {
  // The limit goes on a derived context, so running out of time ends this one request and leaves
  // the caller's ctx usable for the next.
  auto [sendCtx, cancel] = WithTimeout(ctx, limit);
  auto resp = httpc_->Do(sendCtx, jsonPost(baseURL_ + path, secret_, body));
  cancel();
  if (!resp) return SendFailure{.err = resp.error()};
  // The status is handed on as a number and not just as text, since the queue treats 400 and 422
  // differently from other refusals.
  if (resp->status < 200 || resp->status > 299) return StatusFailure(resp->status);
  // A delivery counts only when its answer came whole: an answer that broke off, or one that is
  // not JSON at all (a portal or proxy page), does not show that the cloud took the record, so
  // it is sent again (the cloud removes duplicates by their key).
  if (resp->bodyErr) {
    return SendFailure{.err = Error::Wrap("chzcloud: POST " + path + ": answer broke off", *resp->bodyErr)};
  }
  // Two kinds of answer skip the JSON test and still count as delivered: a blank one, and one cut
  // at the size limit, which could not parse as complete JSON even if the cloud sent it correctly.
  if (!resp->truncated && !isBlank(resp->body) && !detail::isJSON(resp->body)) {
    return SendFailure{.err = Error::New("chzcloud: POST " + path + ": answer is not JSON (status " +
                                         std::to_string(resp->status) + ")")};
  }
  return std::move(resp->body);
}

// ---- pulls -------------------------------------------------------------------------------------

Result<CatalogSnapshot> Client::PullCatalog(const Ctx& ctx, const std::string& inn,
                                            const std::string& connectionId) const {
  const std::string path(kCatalogPath);
  auto body = getJSON(ctx, path, {{"inn", inn}, {"connectionId", connectionId}});
  if (!body) return body.error();
  auto cloud = DecodeCloudCatalog(*body);
  if (!cloud) return Error::Wrap("chzcloud: parse " + path, cloud.error());
  // The clock is read once, after the answer has arrived, so all products are judged against the
  // same instant that is stamped as fetchedAt.
  return resolveCatalog(*cloud, now());
}

Result<OstatkiResult> Client::PullOstatki(const Ctx& ctx, const std::string& inn, const std::string& location) const {
  const std::string path(kOstatkiPath);
  auto body = getJSON(ctx, path, {{"inn", inn}, {"location", location}});
  if (!body) return body.error();
  auto result = DecodeOstatki(*body);
  if (!result) return Error::Wrap("chzcloud: parse " + path, result.error());
  return result;
}

Result<CertTKResult> Client::PullCertTK(const Ctx& ctx, const std::string& inn) const {
  const std::string path(kCertTKPath);
  auto body = getJSON(ctx, path, {{"inn", inn}});
  if (!body) return body.error();
  auto result = DecodeCertTK(*body);
  if (!result) return Error::Wrap("chzcloud: parse " + path, result.error());
  return result;
}

// Passes on the caller's context unchanged, and failures are returned without any retry or
// queueing.
Result<void> Client::PushCertTK(const Ctx& ctx, const CertTKUpload& upload) const {
  return postJSON(ctx, std::string(kCertTKPath), EncodeCertTKUpload(upload));
}

// ---- synchronous delivery ----------------------------------------------------------------------

SendResult<std::string> Client::SendNow(const Ctx& ctx, const Vskrytie& v) const {
  auto answer = postRecord(ctx, std::string(kVskrytiePath), EncodeVskrytie(v), opts_.syncLimit);
  // An error from here means the record is not known to be delivered. The string "error" returned
  // below is different: the cloud took the record but gave no readable verdict.
  if (!answer) return answer.error();
  // An answer that does not decode says nothing about the verdict.
  auto verdict = DecodeVskrytieVerdict(*answer);
  return verdict ? std::move(*verdict) : std::string("error");
}

SendResult<KegTapKeg> Client::SendKegTapNow(const Ctx& ctx, const KegTap& t) const {
  auto answer = postRecord(ctx, std::string(kKegTapPath), EncodeKegTap(t), opts_.syncLimit);
  if (!answer) return answer.error();
  auto keg = DecodeKegTapAnswer(*answer);
  // As in SendNow, an unreadable answer still means a delivered tap, so an empty keg is returned
  // and not a failure.
  return keg ? std::move(*keg) : KegTapKeg{};
}

}  // namespace vorta::chzcloud
