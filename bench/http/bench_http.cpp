// Sequential GETs through net::HttpClient: COUNT requests for the given URLs in turn (one
// client, so kept-alive connections are reused), every answer checked for status 200 and its
// length. Prints one "name value" line per figure: wall time, requests per second and the CPU
// time of this process per request (user + system, measured around the loop only).
//
//   bench_http [-count 2000] [-size 10240] URL...

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "net/http_client.h"

namespace {

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  int size = 0;
  vorta::FlagSet flags("bench_http");
  flags.Int("count", &count, 2000, "number of requests");
  flags.Int("size", &size, 10240, "expected body size in bytes (0: any)");
  if (auto code = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) return *code;
  const std::vector<std::string>& urls = flags.Args();
  if (urls.empty() || count <= 0) {
    std::cerr << "usage: bench_http [-count N] [-size BYTES] URL...\n";
    return 2;
  }

  vorta::net::HttpClient client(vorta::net::HttpClientOptions{.timeout = std::chrono::seconds(10)});
  auto ctx = vorta::Context::Background();
  vorta::net::HttpRequest req;
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    req.url = urls[static_cast<size_t>(i) % urls.size()];
    auto r = client.Do(ctx, req);
    if (!r || r->status != 200 || r->bodyErr || (size > 0 && r->body.size() != static_cast<size_t>(size))) {
      std::cerr << "request " << i << " failed: "
                << (!r ? r.error().Message() : "status " + std::to_string(r->status) + ", " +
                                                   std::to_string(r->body.size()) + " bytes")
                << "\n";
      return 1;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  std::printf("requests            %d\n", count);
  std::printf("wall_s              %.3f\n", wall);
  std::printf("requests_per_s      %.0f\n", count / wall);
  std::printf("cpu_us_per_request  %.1f\n", cpu * 1e6 / count);
  return 0;
}
