// Sends requests through net::HttpClient for the end-to-end tests against real servers and
// proxies, one after another on one client (so kept-alive connections are reused), and prints
// one JSON object per request on standard output:
//   {"url","status","body_bytes","body_sha256","truncated","headers","error","body_error","ms"}
// ("error" when no answer came, "body_error" when the body broke off).
//
//   http_probe [--method M] [--body TEXT] [--count N] [--pause-ms N] [--limit BYTES]
//              [--timeout-ms N] [--cancel-after-ms N] URL...
// --cancel-after-ms cancels the context of each request that long after it started.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/digest.h"
#include "base/flags.h"
#include "net/http_client.h"

using namespace vorta;

int main(int argc, char** argv) {
  std::string method, body;
  int count = 0, pauseMs = 0, limit = 0, timeoutMs = 0, cancelAfterMs = 0;
  FlagSet flags("http_probe");
  flags.String("method", &method, "GET", "request method");
  flags.String("body", &body, "", "request body");
  flags.Int("count", &count, 1, "requests per URL");
  flags.Int("pause-ms", &pauseMs, 0, "pause between requests");
  flags.Int("limit", &limit, -1, "body limit in bytes (-1: none)");
  flags.Int("timeout-ms", &timeoutMs, 10000, "the client's overall limit");
  flags.Int("cancel-after-ms", &cancelAfterMs, 0, "cancel each request after this long (0: never)");
  if (auto code = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) return *code;
  if (flags.Args().empty()) {
    std::cerr << "usage: http_probe [options] URL...\n";
    return 2;
  }

  net::HttpClient client(net::HttpClientOptions{.timeout = std::chrono::milliseconds(timeoutMs)});
  for (const auto& url : flags.Args()) {
    for (int i = 0; i < count; ++i) {
      if (i > 0 && pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      net::HttpRequest req;
      req.method = method;
      req.url = url;
      req.body = body;
      if (limit >= 0) req.bodyLimit = static_cast<std::size_t>(limit);
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::jthread canceller;
      if (cancelAfterMs > 0) {
        canceller = std::jthread([cancel = cancel, cancelAfterMs](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lk(mu);
          cv.wait_for(lk, stop, std::chrono::milliseconds(cancelAfterMs), [] { return false; });
          if (!stop.stop_requested()) cancel();
        });
      }
      auto t0 = std::chrono::steady_clock::now();
      auto r = client.Do(ctx, req);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      canceller = {};
      cancel();
      nlohmann::ordered_json out;
      out["url"] = url;
      out["ms"] = ms;
      if (!r) {
        out["error"] = r.error().Message();
      } else {
        out["status"] = r->status;
        out["body_bytes"] = r->body.size();
        out["body_sha256"] = Sha256Hex(r->body);
        out["truncated"] = r->truncated;
        out["headers"] = nlohmann::ordered_json::object();
        for (const auto& [name, value] : r->headers) out["headers"][name] = value;
        if (r->bodyErr) out["body_error"] = r->bodyErr->Message();
      }
      std::cout << out.dump() << std::endl;
    }
  }
  return 0;
}
