// The libcurl side of HttpClient. Each transfer runs on a multi handle in the calling thread so
// that the context's end can wake its poll at once (curl_multi_wakeup) instead of waiting for
// the next progress tick. Idle easy+multi pairs are kept in a small pool; a pair keeps its
// connections alive between requests, so sequential requests from one client reuse them.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "net/http_client.h"

namespace vorta::net {

namespace {

// Answers larger than this are still read, just without reserving the whole announced size.
constexpr std::size_t kMaxReserve = 64u << 20;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string envOr(const char* a, const char* b = nullptr) {
  if (const char* v = std::getenv(a); v != nullptr && *v != '\0') return v;
  if (b != nullptr) {
    if (const char* v = std::getenv(b); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// The loopback host never goes through a proxy from the environment (the UTM and the local
// module live there); the environment's own exclusions are kept.
std::string noProxyList() {
  std::string env = envOr("no_proxy", "NO_PROXY");
  if (env == "*") return env;
  std::string loopback = "localhost,127.0.0.0/8,::1";
  return env.empty() ? loopback : env + "," + loopback;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasHeader(const HttpHeaders& hs, std::string_view canonical) {
  return std::any_of(hs.begin(), hs.end(),
                     [&](const HttpHeader& h) { return CanonicalHeaderKey(h.name) == canonical; });
}

struct Transfer {
  CURL* easy = nullptr;
  HttpResponse resp;
  std::optional<std::size_t> limit;
  bool limitStop = false;    // the write callback ended the transfer at the limit
  bool headersDone = false;  // the final header block arrived whole
  int lineStatus = 0;
  std::atomic<bool> cancelled{false};
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t onHeader(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto& list = t->resp.headerList;
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim (1xx) or redirect answer's headers are dropped.
    list.clear();
    t->headersDone = false;
    t->lineStatus = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), t->lineStatus);
    }
    return len;
  }
  if (line.empty()) {
    if (t->lineStatus >= 200) t->headersDone = true;
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // folded continuation of the last value
    if (!list.empty()) {
      auto more = trimOWS(line);
      if (!more.empty()) {
        list.back().value += ' ';
        list.back().value += more;
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  list.push_back({CanonicalHeaderKey(line.substr(0, colon)),
                  std::string(trimOWS(line.substr(colon + 1)))});
  return len;
}

size_t onBody(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->cancelled.load()) return 0;
  std::string& body = t->resp.body;
  if (body.empty() && body.capacity() < 64) {
    curl_off_t cl = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    if (cl > 0) {
      std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(cl), kMaxReserve);
      if (t->limit) want = std::min(want, *t->limit);
      body.reserve(want);
    }
  }
  if (!t->limit) {
    body.append(buf, len);
    return len;
  }
  std::size_t room = *t->limit - body.size();
  if (len > room) {
    body.append(buf, room);
    t->resp.truncated = true;
    t->limitStop = true;
    return 0;
  }
  body.append(buf, len);
  if (body.size() == *t->limit) {
    // Stop here rather than wait for bytes that may never come, unless the announced length
    // says that this was the whole body.
    curl_off_t cl = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    if (cl >= 0 && static_cast<std::size_t>(cl) == *t->limit) return len;
    t->resp.truncated = true;
    t->limitStop = true;
    return 0;
  }
  return len;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(ud)->cancelled.load() ? 1 : 0;
}

struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

void destroy(Slot& s) {
  if (s.easy != nullptr) curl_easy_cleanup(s.easy);
  if (s.multi != nullptr) curl_multi_cleanup(s.multi);
  s = {};
}

// Frees a header list on every way out.
struct SlistGuard {
  curl_slist* list = nullptr;
  ~SlistGuard() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions opts;
  std::string caFile;
  std::string caPath;
  std::string noProxy;
  std::mutex mu;
  std::vector<Slot> idle;

  ~Impl() {
    for (auto& s : idle) destroy(s);
  }

  Slot take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        Slot s = idle.back();
        idle.pop_back();
        return s;
      }
    }
    Slot s{curl_easy_init(), curl_multi_init()};
    if (s.easy == nullptr || s.multi == nullptr) destroy(s);
    return s;
  }

  void give(Slot s) {
    curl_easy_reset(s.easy);
    std::lock_guard lk(mu);
    if (idle.size() < opts.maxIdle) {
      idle.push_back(s);
      return;
    }
    destroy(s);
  }
};

HttpClient::HttpClient(HttpClientOptions opts) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->opts = std::move(opts);
  impl_->caFile = impl_->opts.caFile.empty() ? envOr("SSL_CERT_FILE") : impl_->opts.caFile;
  impl_->caPath = envOr("SSL_CERT_DIR");
  impl_->noProxy = noProxyList();
}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::Options() const { return impl_->opts; }

Result<HttpResponse> HttpClient::Do(const Ctx& ctx, const HttpRequest& req) const {
  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  const std::string what = method + " " + req.url;
  if (auto r = CheckRequest(req); !r) return Error::Wrap(what, r.error());
  if (auto r = CheckHeaders(req.headers); !r) return Error::Wrap(what, r.error());
  if (ctx->Done()) return Error::Wrap(what, ctx->Err());

  Slot slot = impl_->take();
  if (slot.easy == nullptr) return Error::New(what + ": cannot create a transfer handle");
  CURL* e = slot.easy;

  Transfer t;
  t.easy = e;
  t.limit = req.bodyLimit;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOPROXY, impl_->noProxy.c_str());
  if (impl_->opts.followRedirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  if (!impl_->caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, impl_->caFile.c_str());
  if (!impl_->caPath.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, impl_->caPath.c_str());
  if (!impl_->opts.userAgent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, impl_->opts.userAgent.c_str());
  }

  std::optional<Clock::duration> limit;
  if (impl_->opts.timeout > Clock::duration::zero()) limit = impl_->opts.timeout;
  if (req.timeout) limit = limit ? std::min(*limit, *req.timeout) : *req.timeout;
  if (limit) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*limit).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<decltype(ms)>(ms, 1)));
  }

  const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (!req.body.empty() || bodyMethod) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // libcurl's own defaults that the request did not ask for are left out.
  SlistGuard hdrs;
  bool listOK = true;
  for (const auto& h : req.headers) {
    listOK = listOK && hdrs.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!hasHeader(req.headers, name)) listOK = listOK && hdrs.add(std::string(name) + ":");
  }
  if (!listOK) {
    impl_->give(slot);
    return Error::New(what + ": out of memory");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs.list);

  CURLcode result = CURLE_OK;
  bool done = false;
  std::optional<Error> multiErr;
  if (CURLMcode mc = curl_multi_add_handle(slot.multi, e); mc != CURLM_OK) {
    multiErr = Error::New(what + ": " + curl_multi_strerror(mc));
  } else {
    CancelRegistration reg = ctx->OnCancel([&t, m = slot.multi] {
      t.cancelled.store(true);
      curl_multi_wakeup(m);
    });
    while (!done && !t.cancelled.load()) {
      int running = 0;
      CURLMcode mc2 = curl_multi_perform(slot.multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          done = true;
        }
      }
      if (mc2 == CURLM_OK && !done && !t.cancelled.load()) {
        mc2 = curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
      }
      if (mc2 != CURLM_OK) {
        multiErr = Error::New(what + ": " + curl_multi_strerror(mc2));
        break;
      }
    }
    reg.Reset();  // waits for a callback that is running, before the handles are reused
    curl_multi_remove_handle(slot.multi, e);
  }

  HttpResponse resp = std::move(t.resp);
  bool headersDone = t.headersDone;
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  resp.status = code > 0 ? static_cast<int>(code) : t.lineStatus;
  std::string curlText = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(result);
  impl_->give(slot);

  for (const auto& h : resp.headerList) resp.headers.emplace(h.name, h.value);

  std::optional<Error> failure;
  if (multiErr) {
    failure = *multiErr;
  } else if (t.cancelled.load() && (!done || result == CURLE_ABORTED_BY_CALLBACK ||
                                     (result == CURLE_WRITE_ERROR && !t.limitStop))) {
    Error cause = ctx->Err();
    failure = Error::Wrap(what, cause.Message().empty() ? ErrCanceled : cause);
  } else if ((result == CURLE_OK || (result == CURLE_WRITE_ERROR && t.limitStop)) &&
             headersDone) {
    return resp;
  } else if (result == CURLE_OK) {
    // libcurl takes a connection closed in the middle of the header block for a whole answer.
    failure = Error::New(what + ": connection closed before the end of the response headers");
  } else if (result == CURLE_OPERATION_TIMEDOUT) {
    failure = Error::Wrapped(what + ": " + curlText, ErrDeadlineExceeded);
  } else {
    failure = Error::New(what + ": " + curlText);
  }
  if (headersDone) {
    resp.bodyErr = *failure;
    return resp;
  }
  return *failure;
}

}  // namespace vorta::net
