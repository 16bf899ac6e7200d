/*
 * Assembles the marking part of a running agent in a fixed order, passing one Startup record from
 * step to step. The cloud client comes first, then the stores and the service's settings and
 * functions, then the loops and polls that use them, and the local API last, once its dependencies
 * are known. A store that fails to open stays a null pointer, which later steps check or pass on.
 * The remaining functions convert cloud records and build the callbacks that the polls run.
 */
#include "cmd/chz_startup.h"

#include <filesystem>

#include "balance/stock_sync.h"
#include "balance/store.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "catalog/store.h"
#include "chz/config_io.h"
#include "kegs/catalog_sync.h"
#include "kegs/pour_delivery.h"
#include "kegs/store.h"
#include "lmchz/client.h"
#include "localapi/entitlements.h"
#include "localapi/server.h"
#include "transport/logger.h"

namespace vorta::cmd {

namespace {

namespace fs = std::filesystem;

// What the steps below hand on to each other.
struct Startup {
  // These references belong to the caller, and the record lives only as long as startChzMarking.
  // Tasks and callbacks that outlive it must capture copies, as the steps below do, and never the
  // record itself.
  const Ctx& root;
  const std::string& configPath;
  const config::Config& cfg;
  std::shared_ptr<chz::Service> svc;
  std::shared_ptr<const transport::Logger> log;
  // Copied, but its members are references, so new tasks land in the caller's own collections.
  RunTasks run;
  const ChzMarkingOptions& opts;

  // Filled in by the steps; each field may be read only after the step that sets it.
  fs::path baseDir;
  bool cloudLinked = false;
  std::string addr;
  VskrytieCloud cloud;
  localapi::ServerConfig server;
  std::shared_ptr<catalog::Store> catalog;
  std::shared_ptr<balance::Store> balance;
  std::shared_ptr<kegs::Store> kegStore;
  std::shared_ptr<lmchz::Client> offline;
};

// The base directory, whether the marking cloud is linked, the local API's address.
void settle(Startup& s) {
  // Made absolute first, so that a bare file name gives the current directory instead of an empty
  // path. The stores are kept beside the configuration file.
  s.baseDir = fs::absolute(s.configPath).parent_path();
  s.cloudLinked = !s.cfg.CloudChzBaseURLOrDefault().empty();
  s.addr = s.cfg.EffectiveLocalAPIAddr();
}

// The local API server's settings; its marking dependencies join them once the stores are open.
void prepareLocalAPI(Startup& s, bool utmReachable) {
  s.server.addr = s.addr;
  s.server.secret = s.cfg.local_api.shared_secret;
  s.server.allowLAN = s.cfg.local_api.allow_lan;
  // Needs the cloud client, so this step comes after startVskrytieCloud.
  s.server.cloud = s.cloud.client;
  s.server.ctxProv = s.cloud.ctxProv;
  s.server.logger = s.log;
  s.server.entProv = localapi::MarkingEntitlements(s.cfg, utmReachable);
}

// A store that cannot be opened is logged and stays absent.
template <typename StorePtr>
StorePtr opened(Result<StorePtr> r, const char* failure, const transport::Logger& log) {
  // The null result is how later steps learn that a store is missing: its poll is not started,
  // while the rest of the start-up goes on.
  if (r.has_error()) {
    log.Warn(failure, "err", r.error());
    return nullptr;
  }
  return std::move(*r);
}

void openStores(Startup& s) {
  s.catalog = opened(catalog::Store::New((s.baseDir / catalog::kFileName).string()),
                     "catalog: не удалось инициализировать", *s.log);
  s.balance = opened(balance::Store::New((s.baseDir / balance::kFileName).string(), s.cfg.session.company_id, s.log),
                     "balance: не удалось инициализировать", *s.log);
  s.kegStore = opened(kegs::Store::New((s.baseDir / kegs::kFileName).string(), s.log), "kegs: не удалось инициализировать",
                  *s.log);
}

// The stored CertTK and CDN state, and the writer that keeps it in the configuration file.
void configureService(Startup& s) {
  // Settings and writer must be in place before startServiceLoops, since the loops work on this
  // same service from other threads.
  s.svc->SetMarkingConfig(chz::MarkingConfigFrom(s.cfg));
  s.svc->MarkingPersistFn = chz::NewMarkingWriter(s.configPath, s.log);
}

// The upload of every locally minted CertTK, and the cloud as the CertTK source of relay mode.
void linkServiceToCloud(Startup& s) {
  // Without a link both functions stay as they were on the service.
  if (!s.cloudLinked) return;
  std::shared_ptr<chzcloud::Client> client = s.cloud.client;
  // Captures copies, the limit included, because the function outlives the options it came from.
  s.svc->PushCertTKFn = [root = s.root, client, log = s.log, limit = s.opts.certTKPushLimit](
                            const chz::CertTKSnapshot& snap) {
    // Derived from root, so an agent stop ends an upload early instead of letting it use its full
    // limit.
    auto [ctx, cancel] = WithTimeout(root, limit);
    auto pushed = client->PushCertTK(ctx, certTKUploadFrom(snap));
    cancel();
    // A failed upload is only logged; nothing is reported back to the service.
    if (pushed.has_error()) log->Warn("chzcloud: push CertTK не удался", "err", pushed.error());
  };
  // The INN is copied at start, so each pull uses that value for as long as this function is
  // installed.
  s.svc->CloudPullCertTK = [client, inn = s.cfg.chestnyznak.inn](const Ctx& ctx) -> Result<chz::CloudCertTK> {
    auto got = client->PullCertTK(ctx, inn);
    if (got.has_error()) return got.error();
    return cloudCertTKFrom(*got);
  };
}

// The CertTK loop where there is a source of CertTKs for the mode; the CDN loop always.
void startServiceLoops(Startup& s) {
  const std::string mode = s.cfg.ChzMode();
  const bool certificate = !TrimSpace(s.cfg.chestnyznak.cert_thumbprint).empty();
  // "full" mode without a certificate starts no loop even when the cloud is linked, and "relay"
  // without a link starts none even with a certificate.
  if ((mode == "full" && certificate) || (mode == "relay" && s.cloudLinked)) {
    // Goes through signing and not directly into tasks, so that the stop can wait for it.
    s.run.signing.Start(s.root, s.run.tasks, [svc = s.svc, interval = s.cfg.CertTKRemintInterval()](const Ctx& ctx) {
      svc->RunCertTKLoop(ctx, interval);
    });
  } else {
    s.log->Info("чз marking: цикл CertTK не запущен (нет сертификата/облака для режима)", "mode", mode);
  }
  s.run.tasks.emplace_back(
      [root = s.root, svc = s.svc, infoURL = s.cfg.CdnInfoURLOrDefault()] { svc->RunCDNLoop(root, infoURL); });
}

// The catalogue and stock polls of the marking cloud, each where its store is open.
void startPolls(Startup& s) {
  if (!s.cloudLinked) return;
  const std::string inn = s.cfg.chestnyznak.inn;
  // The keg registry may be null here; the catalogue poll runs all the same and passes the null
  // on.
  if (s.catalog) {
    s.run.tasks.emplace_back([root = s.root, client = s.cloud.client, interval = s.cfg.CatalogPollInterval(), inn,
                              conn = s.cfg.session.connection_id, cat = s.catalog, kegStore = s.kegStore, log = s.log] {
      client->RunCatalogPoll(root, interval, inn, conn, catalogCallback(cat, kegStore, log));
    });
  }
  if (s.balance) {
    s.run.tasks.emplace_back([root = s.root, client = s.cloud.client, interval = s.cfg.OstatkiPollInterval(), inn,
                              bal = s.balance, svc = s.svc, log = s.log] {
      // Carries the age verdict of each stock snapshot to the service, which the local API also
      // uses.
      auto setStale = [svc](bool stale) { svc->SetOstatkiStale(stale); };
      client->RunOstatkiPoll(root, interval, inn, "", stockCallback(bal, setStale, log));
    });
  }
}

// The local marking module as the offline level, when it is switched on and has an address. A
// module that does not answer now is tried again at each check.
void startOfflineChecker(Startup& s) {
  const config::Lmchz& l = s.cfg.lmchz;
  // An address of spaces counts as none. The checker then stays null, and the final log line shows
  // lmchz as false.
  if (!l.enabled || TrimSpace(l.endpoint).empty()) return;
  s.offline = lmchz::Client::New(l.endpoint, true, l.username, l.password, s.cfg.chestnyznak.fiscal_drive_number);
  // This first contact runs on the calling thread, so the start-up can wait here for up to
  // lmchzInitLimit, 5 seconds by default.
  auto [ctx, cancel] = WithTimeout(s.root, s.opts.lmchzInitLimit);
  auto reached = s.offline->Init(ctx);
  cancel();
  // The client is kept after a failure, so the local API still receives it.
  if (reached.has_error()) {
    s.log->Warn("lmchz: модуль недоступен при старте (офлайн-уровень будет пробовать на лету)", "err",
                reached.error());
  }
}

// The marking dependencies of the local API; the keg registry also feeds the cloud's pour sync.
void attachMarking(Startup& s) {
  // The pointers are copied as they stand, null ones included, so this step must follow the
  // opening of the stores and the offline checker.
  auto deps = std::make_shared<localapi::MarkingDeps>();
  deps->Catalog = s.catalog;
  deps->Balance = s.balance;
  deps->Codes = s.svc;
  deps->Offline = s.offline;
  deps->Kegs = s.kegStore;
  deps->FiscalDriveNumber = s.cfg.chestnyznak.fiscal_drive_number;
  deps->OnlineWait = s.cfg.LmchzOnlineWait();
  s.server.marking = std::move(deps);
  // Both functions share ownership of the registry, so it lives as long as the cloud client holds
  // them.
  if (s.kegStore) {
    s.cloud.client->SetKegPourSource([kegStore = s.kegStore] { return kegs::PendingPourRows(*kegStore); },
                                     [kegStore = s.kegStore](const std::vector<chzcloud::PourRow>& rows) {
                                       kegs::MarkPourRowsSynced(*kegStore, rows);
                                     });
  }
}

void serveLocalAPI(Startup& s) {
  // The settings are moved out, so s.server must be complete by now and must not be read
  // afterwards. The plain and the TLS listeners share this one server.
  auto server = std::make_shared<localapi::Server>(std::move(s.server));
  startLocalAPI(s.root, server, s.log, s.run.localAPI);
  startLocalAPITLS(s.root, s.configPath, s.cfg, server, s.log, s.run.localAPI);
}

}  // namespace

void startChzMarking(const Ctx& root, const std::string& configPath, const config::Config& cfg,
                     std::shared_ptr<chz::Service> svc, bool utmReachable,
                     std::shared_ptr<const transport::Logger> log, RunTasks run, const ChzMarkingOptions& opts) {
  // svc and log are moved into the record; from here on only s.svc and s.log may be used.
  Startup s{root, configPath, cfg, std::move(svc), std::move(log), run, opts};
  settle(s);
  s.cloud = startVskrytieCloud(root, configPath, cfg, s.log, run.tasks, opts.cloud);
  // Leaves before the stores, loops and local API are touched; tasks already added by
  // startVskrytieCloud remain with the caller.
  if (!s.cloud.client) return;
  prepareLocalAPI(s, utmReachable);
  openStores(s);
  configureService(s);
  linkServiceToCloud(s);
  startServiceLoops(s);
  startPolls(s);
  startOfflineChecker(s);
  attachMarking(s);
  serveLocalAPI(s);
  s.log->Info("ЧЗ marking подсистема включена", "addr", s.addr, "mode", cfg.ChzMode(), "cloud", s.cloudLinked, "lmchz",
              s.offline != nullptr);
}

chzcloud::CertTKUpload certTKUploadFrom(const chz::CertTKSnapshot& s) {
  // The values are matched by position. Several are plain strings, so a swapped pair would still
  // compile and send the wrong field.
  return {s.INN, s.AccessToken, FormatTimeOrEmpty(s.ExpiresAt), s.ReadBearer, FormatTimeOrEmpty(s.BearerExpiresAt)};
}

chz::CloudCertTK cloudCertTKFrom(const chzcloud::CertTKResult& r) {
  // The expired flag is the cloud's own and is not worked out from the time.
  return {r.accessToken, ParseTimeOrZero(r.expiresAt), r.expired};
}

std::vector<catalog::Product> catalogProductsFrom(const std::vector<chzcloud::Product>& products) {
  std::vector<catalog::Product> out;
  out.reserve(products.size());
  for (const auto& p : products) {
    // Matched by position: a field added or moved in either record must be followed here.
    out.push_back({p.productGuid, p.gtins, p.productGroup, p.mode, p.block, p.kind, p.containerVolumeMl});
  }
  return out;
}

std::vector<catalog::DraftDish> draftDishesFrom(const std::vector<chzcloud::DraftDish>& draft) {
  std::vector<catalog::DraftDish> out;
  out.reserve(draft.size());
  for (const auto& d : draft) {
    // Also by position, with neighbouring fields of like type; keep the order in step with
    // catalog::DraftDish.
    out.push_back({d.dishGuid, d.portionMl, d.tapId, d.tapName, d.kegCis, d.kegGtin, d.kegVolumeL, d.pouredL,
                   d.permissiveReqId, d.permissiveReqTimestamp});
  }
  return out;
}

chzcloud::CatalogApplyFn catalogCallback(std::shared_ptr<catalog::Store> cat, std::shared_ptr<kegs::Store> kegStore,
                                         std::shared_ptr<const transport::Logger> log) {
  return [cat = std::move(cat), kegStore = std::move(kegStore), log = std::move(log)](
             const chzcloud::CatalogSnapshot& snap) {
    // The callback holds the shared pointers, so the raw ones stay valid for the call; a store
    // that did not open arrives as null.
    kegs::ApplyCatalogPull(cat.get(), kegStore.get(), log.get(), snap.version, snap.fetchedAt,
                           catalogProductsFrom(snap.products), draftDishesFrom(snap.draft));
  };
}

chzcloud::OstatkiApplyFn stockCallback(std::shared_ptr<balance::Store> bal, std::function<void(bool)> setStale,
                                       std::shared_ptr<const transport::Logger> log) {
  return [bal = std::move(bal), setStale = std::move(setStale), log = std::move(log)](
             const std::string& refreshedAt, const std::vector<chzcloud::OstatkiRow>& rows) {
    // Without a balance store the callback ends before the age check, so the stale mark is left
    // unchanged.
    if (!bal) return;
    std::vector<balance::Allocation> allocations;
    allocations.reserve(rows.size());
    // Rows are not merged: two rows of one GTIN with quantities 3 and 2 give two allocations, not
    // one of 5.
    for (const auto& r : rows) allocations.push_back({r.gtin, r.qty});
    balance::ApplyStockSnapshot(*bal, refreshedAt, allocations, setStale, log.get());
  };
}

}  // namespace vorta::cmd
