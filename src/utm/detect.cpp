/*
 * Finds a UTM by asking candidate loopback ports for their version, and checks a typed URL by the
 * same request. Detect merges the port lists and gives each port its own thread running probeOne,
 * which goes through TCP connect, GET, status and reply text; the first stage that fails sets the
 * Note. Verify applies the same status and text checks, but returns an error where a probe writes
 * a Note.
 */
#include "utm/detect.h"

#include <algorithm>
#include <thread>

#include "net/http_client.h"
#include "utm/client.h"
#include "utm/tcp_dial.h"
#include "utm/version.h"

namespace vorta::utm {

const Error ErrNotUTM = Error::Sentinel("URL responded but doesn't look like УТМ");

const std::vector<int>& StandardPorts() {
  static const std::vector<int> ports = {8080, 8081, 8082, 8090, 8083, 9000, 80};
  return ports;
}

namespace {

// GET <base>/info/version through a fresh client limited to timeout, reading at most
// kProbeReadLimit bytes; a body that breaks off counts with what was read.
Result<net::HttpResponse> getVersion(const Ctx& ctx, const std::string& base,
                                     Clock::duration timeout) {
  net::HttpClient http(net::HttpClientOptions{.timeout = timeout, .maxIdle = 0});
  net::HttpRequest req;
  req.url = base + "/info/version";
  req.bodyLimit = kProbeReadLimit;
  auto [dctx, cancel] = WithTimeout(ctx, timeout);
  auto r = http.Do(dctx, req);
  // The response already holds its body when Do returns, so the context can end here, before the
  // caller reads r.
  cancel();
  return r;
}

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "порт" is 8 bytes but 4 code
// points. FormatProbeLine needs this for its column width.
size_t codePoints(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

// The timeout applies to the connect and again to the GET, so a probe given 2 s can take about 4
// s.
ProbeResult probeOne(const Ctx& ctx, int port, Clock::duration timeout) {
  ProbeResult res;
  res.Port = port;
  res.URL = "http://localhost:" + std::to_string(port);
  // Any dial failure ends here with the same Note, be it a refusal, a timeout or an ended context.
  if (!DialTCP(ctx, "127.0.0.1", port, timeout)) {
    res.Note = "порт закрыт";
    return res;
  }
  auto r = getVersion(ctx, res.URL, timeout);
  if (!r) {
    res.Note = "не отвечает по HTTP";
    return res;
  }
  if (r->status != 200) {
    res.Note = "HTTP " + std::to_string(r->status);
    return res;
  }
  std::string text = trimSpace(r->body);
  // The size is taken after trimming, so white space around the reply does not count. A 300-byte
  // page is refused even if it contains "<version".
  if (text.size() > kMaxVersionReply || !looksLikeVersion(text)) {
    res.Note = "ответ не похож на УТМ";
    return res;
  }
  res.Found = true;
  res.Version = extractVersion(text);
  res.Note = "УТМ найден";
  return res;
}

std::vector<ProbeResult> Detect(const Ctx& ctx, const std::vector<int>& extraPorts,
                                Clock::duration timeout, const std::vector<int>& standardPorts) {
  std::vector<int> ports = standardPorts;
  for (int p : extraPorts) {
    // The search covers ports added so far, so repeats within extraPorts are dropped too: 8080,
    // 9100, 9100 adds only one 9100 to the standard list.
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  std::vector<ProbeResult> results(ports.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed.
      // The index is captured by value because the loop goes on changing it; the references stay
      // valid because the threads are joined before the function returns.
      tasks.emplace_back([&, i] { results[i] = probeOne(ctx, ports[i], timeout); });
    }
  }  // joins every probe
  return results;
}

Result<std::string> Verify(const Ctx& ctx, std::string_view url, Clock::duration timeout) {
  // There is no separate dial here, so a refused connection comes back as the HTTP client's own
  // error.
  auto r = getVersion(ctx, TrimTrailingSlashes(url), timeout);
  if (!r) return r.error();
  if (r->status != 200) return Error::New("HTTP " + std::to_string(r->status));
  std::string text = trimSpace(r->body);
  if (text.size() > kMaxVersionReply || !looksLikeVersion(text)) return ErrNotUTM;
  return extractVersion(text);
}

std::string FormatProbeLine(const ProbeResult& r) {
  constexpr size_t kURLWidth = 25;
  std::string line = "  ";
  line += r.Found ? "✓ " : "  ";
  line += r.URL;
  size_t w = codePoints(r.URL);
  if (w < kURLWidth) line.append(kURLWidth - w, ' ');
  line += " " + r.Note;
  if (r.Found) line += "  v" + r.Version;
  line += "\n";
  return line;
}

}  // namespace vorta::utm
