// Throughput of the document cache store: Put of many equal-sized entries, ListUndelivered at
// several sizes (its time per entry must stay flat as the store grows), the start scan, Stats
// and MarkDelivered. Prints one "name value unit" line per figure.
//
//   bench_docqueue [-dir D] [-count 10000] [-size 10240] [-sync=true|false]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/flags.h"
#include "docqueue/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorta::docqueue::NewStore;
using vorta::docqueue::StoreOptions;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Prepared {
  std::string id, b64, digest, fetched;
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int count = 0;
  int size = 0;
  bool sync = true;
  vorta::FlagSet flags("bench_docqueue");
  flags.String("dir", &dir, "", "store directory (emptied first; default: a temporary directory)");
  flags.Int("count", &count, 10000, "number of entries");
  flags.Int("size", &size, 10240, "body size in bytes");
  flags.Bool("sync", &sync, true, "flush each entry to disk (the store's default)");
  if (auto code = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) return *code;
  if (dir.empty()) dir = (std::filesystem::temp_directory_path() / "vorta-bench-docqueue").string();
  std::filesystem::remove_all(dir);

  // Bodies are random bytes, as base64 (what the scraper stores); made before any timing.
  std::mt19937_64 rng(42);
  std::vector<Prepared> items(static_cast<size_t>(count));
  std::string body(static_cast<size_t>(size), '\0');
  for (int i = 0; i < count; ++i) {
    for (auto& c : body) c = static_cast<char>(rng());
    auto& p = items[static_cast<size_t>(i)];
    char id[32];
    std::snprintf(id, sizeof id, "0%08d-%04x", i, static_cast<unsigned>(rng() & 0xffff));
    p.id = id;
    p.b64 = vorta::Base64Encode(body);
    p.digest = vorta::docqueue::SHA256OfBody(body);
    // Times out of name order, so the listing really has to sort.
    char fetched[40];
    const int sec = static_cast<int>((static_cast<uint64_t>(i) * 7919u) % 86400u);
    std::snprintf(fetched, sizeof fetched, "2026-01-02T%02d:%02d:%02dZ", sec / 3600, sec / 60 % 60, sec % 60);
    p.fetched = fetched;
  }

  StoreOptions opts;
  opts.sync = sync;
  auto store = NewStore(dir, opts);
  if (store.has_error()) {
    std::cerr << store.error().Message() << "\n";
    return 1;
  }
  auto& s = **store;

  std::printf("entries %d\nbody_bytes %d\nsync %s\n", count, size, sync ? "true" : "false");
  std::vector<int> checkpoints;
  for (int c : {1000, 2000, 5000, 10000, 20000, 50000}) {
    if (c < count) checkpoints.push_back(c);
  }
  checkpoints.push_back(count);

  double putMs = 0;
  size_t next = 0;
  const vorta::docqueue::Headers headers{{"Content-Type", "application/xml"}};
  for (int i = 0; i < count; ++i) {
    const auto& p = items[static_cast<size_t>(i)];
    auto t = Clock::now();
    auto r = s.Put("WayBill_v4", p.id, 200, headers, p.b64, p.digest, p.fetched);
    putMs += msSince(t);
    if (r.has_error()) {
      std::cerr << r.error().Message() << "\n";
      return 1;
    }
    if (i + 1 == checkpoints[next]) {
      // Best of three, so that one hiccup of a shared machine does not count.
      double ms = 1e18;
      for (int k = 0; k < 3; ++k) {
        auto t0 = Clock::now();
        auto list = s.ListUndelivered();
        ms = std::min(ms, msSince(t0));
        if (list.has_error() || list->size() != static_cast<size_t>(i + 1)) {
          std::cerr << "listing is wrong at " << i + 1 << "\n";
          return 1;
        }
      }
      std::printf("list_ms_at_%d %.1f ms\nlist_us_per_entry_at_%d %.2f us\n", i + 1, ms, i + 1,
                  ms * 1000.0 / (i + 1));
      ++next;
    }
  }
  std::printf("put_total_ms %.0f ms\nput_rate %.0f entries/s\nput_us_per_entry %.1f us\n", putMs,
              count / (putMs / 1000.0), putMs * 1000.0 / count);

  auto t = Clock::now();
  auto stats = s.Stats();
  std::printf("stats_ms %.1f ms\nstats_bytes %lld bytes\n", msSince(t), static_cast<long long>(stats.bytes));

  store->reset();
  t = Clock::now();
  auto again = NewStore(dir, opts);
  std::printf("start_scan_ms %.1f ms\n", msSince(t));
  if (again.has_error()) return 1;

  t = Clock::now();
  for (const auto& p : items) (void)(*again)->MarkDelivered("WayBill_v4", p.id);
  const double markMs = msSince(t);
  std::printf("mark_delivered_rate %.0f entries/s\n", count / (markMs / 1000.0));

  std::filesystem::remove_all(dir);
  return 0;
}
