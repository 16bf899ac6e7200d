// Cost of one call of the balance and keg stores as they grow: 100, 1,000 and 10,000 lots and
// kegs. For each size: the operations the cash desks call (attribution, deduction, pour batch,
// registry listing) and the cloud's (reconciliation, pending pours), and beside them the floor
// of every writing call: one atomic write of a file of the same size, wrapped and unwrapped.
// Prints one "name value unit" line per figure.
//
//   bench_stores [-dir D] [-sync=true|false] [-calls 200] [-sizes 100,1000,10000]

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "balance/store.h"
#include "base/atomic_file.h"
#include "base/flags.h"
#include "kegs/store.h"
#include "secrets/sealed_file.h"
#include "secrets/secrets.h"

namespace {

using Clock = std::chrono::steady_clock;

double threadCPUus() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The time of one call, averaged over a batch of calls, the best of three batches: wall-clock
// time (what a till waits, disk included) and the processor time of the calling thread (what
// the call costs, without the waits for a processor that other work on this shared two-core
// machine imposes).
struct Cost {
  double wallUs = 0;
  double cpuUs = 0;
};

template <class F>
Cost usPerCall(int calls, F&& f) {
  Cost best;
  int next = 0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto start = Clock::now();
    const double cpuStart = threadCPUus();
    for (int i = 0; i < calls; ++i) f(next++);
    const double wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
    const double cpu = (threadCPUus() - cpuStart) / calls;
    if (rep == 0 || wall < best.wallUs) best.wallUs = wall;
    if (rep == 0 || cpu < best.cpuUs) best.cpuUs = cpu;
  }
  return best;
}

std::string gtin(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "046%011d", i);
  return b;
}

std::string cis(int i) { return "01" + gtin(i) + "21keg" + std::to_string(i) + "\x1d" "93abcd"; }

void print(const char* what, int n, double v, const char* unit) { std::printf("%s_%d %.1f %s\n", what, n, v, unit); }

// "<name>_us_<n>" (wall) and "<name>_cpu_us_<n>".
void print(const char* what, int n, Cost c, const char*) {
  std::printf("%s_us_%d %.1f us\n", what, n, c.wallUs);
  std::printf("%s_cpu_us_%d %.1f us\n", what, n, c.cpuUs);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool sync = true;
  int calls = 0;
  std::string sizes;
  vorta::FlagSet flags("bench_stores");
  flags.String("sizes", &sizes, "100,1000,10000", "numbers of lots and kegs, comma-separated");
  flags.String("dir", &dir, "", "working directory (emptied first; default: a temporary directory)");
  flags.Bool("sync", &sync, true, "flush each write to disk (the stores' default)");
  flags.Int("calls", &calls, 200, "calls per figure");
  if (auto code = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) return *code;
  if (dir.empty()) dir = (std::filesystem::temp_directory_path() / "vorta-bench-stores").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("sync %s\ncalls %d\n", sync ? "true" : "false", calls);

  std::vector<int> ns;
  for (size_t pos = 0; pos < sizes.size();) {
    size_t comma = sizes.find(',', pos);
    if (comma == std::string::npos) comma = sizes.size();
    ns.push_back(std::stoi(sizes.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  const int baseCalls = calls;
  for (int n : ns) {
    // Fewer calls for the largest sizes, whose writes take tens of milliseconds each.
    calls = std::max(5, std::min(baseCalls, baseCalls * 1000 / n));
    // ---- balance: n lots, attribution among three GTINs of a product, deductions with keys.
    const std::string bpath = dir + "/chz_balance_" + std::to_string(n) + ".json";
    auto b = vorta::balance::Store::New(bpath, "company", nullptr, {.sync = sync});
    if (b.has_error()) {
      std::cerr << b.error().Message() << "\n";
      return 1;
    }
    auto& bal = **b;
    std::vector<vorta::balance::Allocation> rows;
    for (int i = 0; i < n; ++i) rows.push_back({gtin(i), 1000000});
    bal.Reconcile(rows, std::nullopt);  // the first snapshot makes the lots
    print("balance_reconcile", n, usPerCall(std::max(calls / 10, 3), [&](int) { bal.Reconcile(rows, std::nullopt); }), "us");
    const std::vector<std::string> product = {gtin(n / 2), gtin(n / 3), gtin(n - 1)};
    print("balance_attribute", n, usPerCall(baseCalls * 50, [&](int) {
            auto a = bal.AttributeFIFO(product, 5);
            auto q = bal.Quantities(product);
            if (a.Allocations.empty() || q.empty()) std::abort();
          }), "us");
    print("balance_deduction", n, usPerCall(calls, [&](int i) {
            bal.ApplyDeduction("order-" + std::to_string(n) + "-" + std::to_string(i) + "/cheque", {{gtin(i % n), 1}});
          }), "us");
    auto bsize = std::filesystem::file_size(bpath);
    print("balance_file_bytes", n, static_cast<double>(bsize), "bytes");

    // ---- kegs: n kegs on n/4 taps, pour batches by code and by tap.
    const std::string kpath = dir + "/chz_kegs_" + std::to_string(n) + ".json";
    auto k = vorta::kegs::Store::New(kpath, nullptr, {.sync = sync});
    if (k.has_error()) {
      std::cerr << k.error().Message() << "\n";
      return 1;
    }
    auto& kegs = **k;
    std::vector<vorta::kegs::CloudKeg> listed;
    for (int i = 0; i < n; ++i) {
      listed.push_back({.CIS = cis(i), .GTIN = gtin(i), .TapID = "tap-" + std::to_string(i % (n / 4)),
                        .VolumeL = *vorta::kegs::Litres::FromNumber(50)});
    }
    kegs.ReconcileFromCloud(listed);  // the first listing makes the kegs
    print("kegs_reconcile", n, usPerCall(std::max(calls / 10, 3), [&](int) { kegs.ReconcileFromCloud(listed); }), "us");
    print("kegs_pour_by_code", n, usPerCall(calls, [&](int i) {
            kegs.ApplyPourBatch("order-" + std::to_string(i) + "/c", {{cis(i % n), "", *vorta::kegs::Litres::FromNumber(0.5)}});
          }), "us");
    print("kegs_pour_by_tap", n, usPerCall(calls, [&](int i) {
            kegs.ApplyPourBatch("tap-order-" + std::to_string(i) + "/c",
                                {{"", "tap-" + std::to_string(i % (n / 4)), *vorta::kegs::Litres::FromNumber(0.5)}});
          }), "us");
    print("kegs_snapshot", n, usPerCall(calls, [&](int) {
            if (kegs.Snapshot().size() != static_cast<size_t>(n)) std::abort();
          }), "us");
    print("kegs_pending", n, usPerCall(calls, [&](int) { (void)kegs.PendingPours(); }), "us");
    const auto ksize = std::filesystem::file_size(kpath);
    print("kegs_file_bytes", n, static_cast<double>(ksize), "bytes");

    // ---- the floor: one atomic write of a file of the registry's size, wrapped and plain.
    const std::string content(ksize > 64 ? ksize - 64 : ksize, 'x');
    const std::string fpath = dir + "/floor.json";
    print("floor_sealed_write", n, usPerCall(calls, [&](int) {
            if (vorta::secrets::WriteSealedFile("bench", fpath, content, {.sync = sync}).has_error()) std::abort();
          }), "us");
    print("floor_plain_write", n, usPerCall(calls, [&](int) {
            if (vorta::WriteFileAtomic(fpath, content, {.sync = sync}).has_error()) std::abort();
          }), "us");
    print("floor_wrap", n, usPerCall(calls, [&](int) {
            if (vorta::secrets::Wrap(content).has_error()) std::abort();
          }), "us");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
