// Answers from HTTP servers (the UTM, True API, the vendor cloud, anything behind a proxy) go
// through ResponseReader. The first input byte picks the read: bit 0 a HEAD request, bits 1-3 a
// body limit (none or one of a few sizes), bits 4-7 the size of the pieces the rest is fed in
// (as reads from a socket would cut it). The same answer fed whole and fed in pieces must give
// the same result, and what comes out keeps the reader's promises.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "net/http_response_reader.h"

namespace net = vorta::net;

namespace {

struct Outcome {
  bool failed = false;
  bool headerDone = false;
  bool done = false;
  bool keepAlive = false;
  std::size_t used = 0;
  net::HttpResponse resp;
};

// Feeds text in pieces of at most step bytes, keeping what the reader leaves, as the client
// does; then ends the stream unless the reader is done.
Outcome read(std::string_view text, bool head, std::optional<std::size_t> limit, std::size_t step) {
  net::ResponseReader reader(head, limit);
  Outcome out;
  std::string pending;
  std::size_t pos = 0;
  while (!reader.Done() && pos < text.size()) {
    std::size_t n = std::min(step, text.size() - pos);
    pending.append(text.substr(pos, n));
    pos += n;
    auto used = reader.Feed(pending);
    if (!used) {
      out.failed = true;
      break;
    }
    FUZZ_CHECK(*used <= pending.size(), "the reader uses no more than it was given");
    out.used += *used;
    pending.erase(0, *used);
  }
  if (!out.failed && !reader.Done()) out.failed = !reader.FeedEnd();
  out.headerDone = reader.HeaderDone();
  out.done = reader.Done();
  out.keepAlive = reader.KeepAlive();
  out.resp = reader.Response();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool head = (mode & 1) != 0;
  static constexpr std::size_t kLimits[] = {0, 1, 7, 64, 1024, 65536};
  std::optional<std::size_t> limit;
  if (unsigned pick = (mode >> 1) & 7; pick < std::size(kLimits)) limit = kLimits[pick];
  const std::size_t step = 1u + (mode >> 4) * 3u;

  Outcome whole = read(text, head, limit, text.size() + 1);
  Outcome pieces = read(text, head, limit, step);

  // Only a read stopped at the body limit may end differently: fed in pieces it may stop where
  // the whole input shows the body's end (or a fault) right after the limit.
  const bool cut = whole.resp.truncated || pieces.resp.truncated;
  if (!cut) {
    FUZZ_CHECK(whole.failed == pieces.failed, "cutting the input does not change whether it reads");
    FUZZ_CHECK(whole.headerDone == pieces.headerDone, "cutting the input does not change the header");
  }
  // Trailer fields of a chunked body join the header lines once they are read; a read stopped at
  // the body limit may stop before or after them, depending on where the input was cut.
  if (whole.headerDone && pieces.headerDone) FUZZ_CHECK(whole.resp.status == pieces.resp.status, "same status");
  if (whole.headerDone && pieces.headerDone && !cut) {
    FUZZ_CHECK(whole.resp.headerList.size() == pieces.resp.headerList.size(), "same header lines");
    for (std::size_t i = 0; i < whole.resp.headerList.size(); ++i) {
      FUZZ_CHECK(whole.resp.headerList[i].name == pieces.resp.headerList[i].name &&
                     whole.resp.headerList[i].value == pieces.resp.headerList[i].value,
                 "same header line");
    }
  }
  if (!whole.failed && !pieces.failed) {
    FUZZ_CHECK(whole.resp.body == pieces.resp.body, "cutting the input does not change the body");
    if (!cut) FUZZ_CHECK(whole.keepAlive == pieces.keepAlive, "same connection reuse");
  }
  if (whole.headerDone) {
    FUZZ_CHECK(whole.resp.status >= 100 && whole.resp.status <= 999, "a three-digit status");
    FUZZ_CHECK(whole.resp.status >= 200 || whole.resp.status == 101, "interim answers are skipped");
    for (const auto& h : whole.resp.headerList) {
      FUZZ_CHECK(whole.resp.headers.count(h.name) == 1, "every header name is in the map");
      FUZZ_CHECK(net::CanonicalHeaderKey(h.name) == h.name, "names are canonical");
    }
  }
  for (const Outcome* o : {&whole, &pieces}) {
    if (limit) FUZZ_CHECK(o->resp.body.size() <= *limit, "the body limit holds");
    if (o->resp.truncated) FUZZ_CHECK(limit && o->resp.body.size() == *limit, "a truncated body fills the limit");
    if (head) FUZZ_CHECK(o->resp.body.empty(), "an answer to HEAD has no body");
    if (o->keepAlive) FUZZ_CHECK(o->done && !o->resp.truncated, "only a whole answer keeps the connection");
    if (!o->headerDone) FUZZ_CHECK(o->resp.body.empty(), "no body before the header");
  }
  return 0;
}
