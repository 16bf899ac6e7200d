// Serves the local API with marking dependencies, for the end-to-end tests and the benchmark,
// until the marking start-up wiring of the run command provides them.
//
//   localapi_probe [--addr 127.0.0.1:0] [--tls-addr 127.0.0.1:0] [--dir D]
//                  [--lmchz URL [--lmchz-user U] [--lmchz-password P]] [--online URL]
//                  [--online-wait-ms N] [--fdn F] [--stores D] [--company C] [--log-level L]
//                  [--cloud URL --cloud-secret S [--inn I] [--queue D] [--queue-tick-ms N]]
//
// --online URL makes the online check a plain HTTP POST of {"codes":[...]} to
// URL + "/api/v4/true-api/codes/check" whose answer {"reqId","reqTimestamp","codes":[...]} is
// taken as given (a stand-in for the marking service's check). --stores D opens the catalogue,
// balance and keg stores with their files in D (balance for company C). --cloud URL adds the
// marking cloud client (agent secret S, organisation INN I) with its push queue in D (default:
// "chz_push_queue" in the stores' or the certificate's directory) and its dead letters beside
// it; its queue loop runs with the given tick and delivers the keg registry's pours. Standard
// output gets
// "plain <addr>" and "tls <addr> <fingerprint>" once each listener is bound; SIGINT/SIGTERM stop
// it, and it prints "stopped" when both listeners have returned.

#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "balance/store.h"
#include "base/flags.h"
#include "catalog/store.h"
#include "kegs/store.h"
#include "base/json_fields.h"
#include "chzcloud/client.h"
#include "docqueue/store.h"
#include "kegs/pour_delivery.h"
#include "lmchz/client.h"
#include "localapi/cert.h"
#include "localapi/server.h"
#include "net/http_client.h"
#include "platform/signals.h"
#include "transport/logger.h"

using namespace vorta;

namespace {

std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::cout << line << std::endl;
}

class HttpOnlineCheck : public chz::CodesChecker {
 public:
  explicit HttpOnlineCheck(std::string url) : url_(std::move(url) + "/api/v4/true-api/codes/check") {}

  Result<chz::CodesCheckResponse> CodesCheck(const Ctx& ctx, const std::vector<std::string>& codes,
                                             const std::string& fdn) override {
    net::HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = nlohmann::json{{"codes", codes}, {"fiscalDriveNumber", fdn}}.dump();
    auto resp = http_.Do(ctx, req);
    if (!resp) return resp.error();
    if (resp->status != 200) return Error::New("codes/check: status " + std::to_string(resp->status));
    auto doc = ParseFirstJSON(resp->body);
    if (!doc) return doc.error();
    chz::CodesCheckResponse out;
    std::vector<const nlohmann::json*> items;
    JSONFields f(*doc);
    f.Str("reqId", out.ReqID).Str("reqTimestamp", out.ReqTimestamp).Objects("codes", items);
    for (const auto* item : items) {
      chz::CodeCheckResult r;
      JSONFields c(*item);
      c.Str("cis", r.CIS).Str("gtin", r.GTIN).Bool("found", r.Found).Bool("valid", r.Valid);
      c.Bool("verified", r.Verified).Bool("realizable", r.Realizable).Bool("sold", r.Sold);
      c.Bool("isBlocked", r.IsBlocked).Bool("sellable", r.Sellable);
      if (!c.Ok()) return Error::New(c.Err());
      out.Results.push_back(std::move(r));
    }
    if (!f.Ok()) return Error::New(f.Err());
    return out;
  }

 private:
  std::string url_;
  net::HttpClient http_{net::HttpClientOptions{.timeout = std::chrono::seconds(10), .maxIdle = 32}};
};

}  // namespace

int main(int argc, char** argv) {
  std::string addr, tlsAddr, dir, lmchzURL, lmchzUser, lmchzPassword, online, fdn, storesDir, company, level;
  std::string cloudURL, cloudSecret, inn, queueDir;
  int waitMs = 0, tickMs = 0;
  FlagSet flags("localapi_probe");
  flags.String("addr", &addr, "127.0.0.1:0", "plain listener");
  flags.String("tls-addr", &tlsAddr, "127.0.0.1:0", "HTTPS listener");
  flags.String("dir", &dir, ".", "where the certificate is kept");
  flags.String("lmchz", &lmchzURL, "", "local marking module endpoint");
  flags.String("lmchz-user", &lmchzUser, "", "its user name");
  flags.String("lmchz-password", &lmchzPassword, "", "its password");
  flags.String("online", &online, "", "base URL of an online code check");
  flags.Int("online-wait-ms", &waitMs, 1500, "lmchz.online_wait_ms");
  flags.String("fdn", &fdn, "", "fiscal drive number");
  flags.String("stores", &storesDir, "", "directory of the catalogue, balance and keg files");
  flags.String("company", &company, "", "the company the balance belongs to");
  flags.String("log-level", &level, "info", "log level");
  flags.String("cloud", &cloudURL, "", "base URL of the marking cloud");
  flags.String("cloud-secret", &cloudSecret, "", "the agent secret for the marking cloud");
  flags.String("inn", &inn, "", "the organisation's INN");
  flags.String("queue", &queueDir, "", "the push queue's directory");
  flags.Int("queue-tick-ms", &tickMs, 30000, "the push queue's flush period");
  if (auto code = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) return *code;

  auto root = WithCancel(Context::Background());
  const Ctx ctx = root.first;
  platform::InstallStopSignals(root.second);
  auto log = std::make_shared<const transport::Logger>(level);

  auto deps = std::make_shared<localapi::MarkingDeps>();
  if (!online.empty()) deps->Codes = std::make_shared<HttpOnlineCheck>(online);
  if (!lmchzURL.empty()) deps->Offline = lmchz::Client::New(lmchzURL, true, lmchzUser, lmchzPassword, fdn);
  deps->FiscalDriveNumber = fdn;
  deps->OnlineWait = std::chrono::milliseconds(waitMs);
  std::shared_ptr<kegs::Store> kegStore;
  if (!storesDir.empty()) {
    const std::filesystem::path d(storesDir);
    auto cat = catalog::Store::New((d / catalog::kFileName).string());
    auto bal = balance::Store::New((d / balance::kFileName).string(), company, log);
    auto reg = kegs::Store::New((d / kegs::kFileName).string(), log);
    if (!cat || !bal || !reg) {
      std::cerr << (!cat ? cat.error() : !bal ? bal.error() : reg.error()).Message() << "\n";
      return 1;
    }
    deps->Catalog = *cat;
    deps->Balance = *bal;
    kegStore = *reg;
    deps->Kegs = kegStore;
  }

  std::shared_ptr<chzcloud::Client> cloud;
  if (!cloudURL.empty()) {
    if (queueDir.empty()) queueDir = (std::filesystem::path(storesDir.empty() ? dir : storesDir) / "chz_push_queue").string();
    auto queue = docqueue::NewStore(queueDir, {});
    auto dead = docqueue::NewStore((std::filesystem::path(queueDir).parent_path() / "chz_push_deadletter").string(), {});
    if (!queue || !dead) {
      std::cerr << (!queue ? queue.error() : dead.error()).Message() << "\n";
      return 1;
    }
    chzcloud::ClientOptions co;
    co.queueTick = std::chrono::milliseconds(tickMs);
    cloud = chzcloud::New(cloudURL, cloudSecret, *queue, *dead, nullptr, log, co);
    if (kegStore) {
      cloud->SetKegPourSource([reg = kegStore] { return kegs::PendingPourRows(*reg); },
                              [reg = kegStore](const std::vector<chzcloud::PourRow>& rows) {
                                kegs::MarkPourRowsSynced(*reg, rows);
                              });
    }
  }
  // The queue loop stops with the root context; it is joined before the client goes.
  std::jthread queueLoop;
  if (cloud) queueLoop = std::jthread([cloud, ctx] { cloud->Run(ctx); });

  auto cert = localapi::EnsureCert(dir, log.get());
  if (!cert) {
    std::cerr << cert.error().Message() << "\n";
    return 1;
  }
  std::promise<void> plainBound;
  std::atomic<int> bound{0};
  localapi::ServerConfig sc;
  sc.addr = addr;
  sc.logger = log;
  sc.marking = deps;
  sc.cloud = cloud;
  sc.ctxProv = [inn] { return localapi::OrgIDs{"", inn, ""}; };
  sc.tuning.onListening = [&](const std::string& a) {
    if (bound++ == 0) {
      say("plain " + a);
      plainBound.set_value();
    } else {
      say("tls " + a + " " + cert->fingerprint);
    }
  };
  localapi::Server server(std::move(sc));
  auto plain = std::async(std::launch::async, [&] { return server.Serve(ctx); });
  auto started = plainBound.get_future();
  while (started.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (plain.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      std::cerr << plain.get().error().Message() << "\n";
      return 1;
    }
  }
  auto tls = server.ServeTLS(ctx, tlsAddr, cert->cert);
  auto plainDone = plain.get();
  if (!tls) std::cerr << tls.error().Message() << "\n";
  if (!plainDone) std::cerr << plainDone.error().Message() << "\n";
  say("stopped");
  return tls && plainDone ? 0 : 1;
}
