// The run command: load the configuration, check the UTM, build the long-lived objects, start
// the background tasks and serve the tunnel until the stop request.

#include <filesystem>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "base/flags.h"
#include "cmd/chz_run.h"
#include "cmd/chz_startup.h"
#include "cmd/commands.h"
#include "cmd/env_paces.h"
#include "cmd/localapi_start.h"
#include "cmd/optout_deleter.h"
#include "cmd/rotate_loop.h"
#include "cmd/run_state.h"
#include "cmd/scraper.h"
#include "cmd/utm_recheck.h"
#include "cmd/version.h"
#include "cmd/vskrytie_cloud.h"
#include "config/config.h"
#include "docqueue/pusher.h"
#include "docqueue/store.h"
#include "net/http_client.h"
#include "proxy/dispatcher.h"
#include "transport/logger.h"
#include "transport/tunnel.h"
#include "tunnelpool/selector.h"
#include "utm/client.h"

namespace vorta::cmd {

namespace {

constexpr std::chrono::seconds kForcedStopAfter{5};
// At the stop, how long a sign-in under way may take to end its signing tool and remove its files.
constexpr std::chrono::seconds kSigningStopWait{2};

// The one UTM client serves every RPC from the cloud (each on its own task), the scraper, the
// re-check and the deleter. It keeps this many idle connections, so that a burst of requests
// from the cloud reuses them instead of opening, and leaving in TIME_WAIT, one per request.
constexpr std::size_t kUTMIdleConnections = 32;

utm::Client newUTMClient(const std::string& url) {
  utm::Client c = utm::NewClient(utm::TrimTrailingSlashes(url));
  c.HTTP = std::make_shared<const net::HttpClient>(
      net::HttpClientOptions{.timeout = utm::kHTTPTimeout, .maxIdle = kUTMIdleConnections});
  return c;
}

// Ends the process 5 s after the stop request if the command has not returned by then, also
// while other tasks are stuck.
void startForcedStop(const Ctx& root) {
  std::thread([root] {
    root->Wait();
    std::this_thread::sleep_for(kForcedStopAfter);
    static const char kMsg[] = "принудительная остановка после 5с ожидания graceful shutdown\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
    std::_Exit(0);
  }).detach();
}

// Prints why the configuration cannot be used; the exit code is 2 in every case.
int configFailure(const Error& err, const std::string& path) {
  if (Is(err, config::ErrCoreCredentials)) {
    std::cerr << "Агент нужно заново настроить на этом компьютере.\n"
              << "Учётные данные агента зашифрованы DPAPI на другом компьютере и недоступны.\n"
              << "Запустите 'vorta-egais configure'.\n";
    return 2;
  }
  std::cerr << "Не удалось запустить: файл конфигурации не найден или повреждён — " << path << "\n"
            << "Сначала запустите 'vorta-egais configure'.\n";
  return 2;
}

}  // namespace

int CmdRun(const Ctx& root, const Args& args) {
  FlagSet flags("run");
  std::string configPath;
  flags.String("config", &configPath, config::DefaultPath(), "path to vorta-egais.yaml");
  if (auto code = flags.Parse(args)) return *code;

  // Configuration.
  auto loaded = config::Load(configPath);
  if (!loaded) return configFailure(loaded.error(), configPath);
  config::Config cfg = std::move(*loaded);
  if (cfg.session.token.empty()) {
    std::cerr << "Агент ещё не настроен: в конфигурации нет сессионного токена.\n"
              << "Сначала запустите 'vorta-egais configure'.\n";
    return 2;
  }

  // Logger.
  auto log = std::make_shared<transport::Logger>(cfg.log_level);
  log->Info("запуск агента", "version", AgentVersion());
  log->Info("конфигурация загружена", "utm_url", cfg.utm_url, "tunnel_pool_size", cfg.advanced.tunnel_pool.size(),
            "connection_id", cfg.session.connection_id, "fsrar_id", cfg.session.fsrar_id);
  for (const auto& p : config::FixValues(cfg)) {
    log->Warn("конфигурация: недопустимое значение, используется значение по умолчанию", "key", p.key, "value",
              p.value, "default", p.fallback);
  }

  // Modes and the UTM client.
  const bool relay = cfg.ChzMode() == "relay";
  const bool utmUsed = !relay && !cfg.advanced.no_utm;
  auto utmClient = std::make_shared<const utm::Client>(newUTMClient(cfg.utm_url));

  // 6 (state first, so that step 4 can fill it).
  auto st = std::make_shared<runState>();
  st->agentVersion = AgentVersion();
  st->scrapeInterval = std::chrono::seconds(cfg.advanced.scrape_interval_s);

  // One UTM check.
  if (utmUsed) {
    auto version = utmClient->Reachable(root);
    if (version) {
      st->utmReachable = true;
      st->utmVersion = *version;
      log->Info("УТМ доступен", "version", *version);
    } else {
      log->Warn("УТМ недоступен при старте", "url", cfg.utm_url, "err", version.error());
    }
  } else {
    log->Info("УТМ не используется (--no-utm / relay) — EGAIS/УТМ-машинерия пропущена");
  }

  // Document cache beside the configuration file.
  const std::string cacheDir =
      (std::filesystem::absolute(configPath).parent_path() / "opt-out-cache").string();
  if (auto store = docqueue::NewStore(cacheDir)) {
    st->store = *store;
    log->Info("docqueue: кэш инициализирован", "dir", cacheDir);
  } else {
    log->Warn("docqueue: не удалось инициализировать кэш", "dir", cacheDir, "err", store.error());
  }

  // The marking service.
  auto chzService = newChzService(configPath, cfg, log);
  st->chzHealth = chzHealthFields(chzService);

  // 8-10. Dispatcher, endpoint selector, tunnel.
  auto dispatcher = std::make_shared<proxy::Dispatcher>(utmClient, st->store, chzRPCHandler(chzService));
  auto selector = std::make_shared<tunnelpool::Selector>();
  transport::Options topts;
  topts.Pool = cfg.advanced.tunnel_pool;
  topts.PoolSelector = selector;
  topts.ConnectionID = cfg.session.connection_id;
  topts.SessionToken = cfg.session.token;
  topts.HeartbeatEvery = std::chrono::seconds(cfg.advanced.heartbeat_s);
  topts.ReconnectMin = std::chrono::seconds(cfg.advanced.reconnect_min_s);
  topts.ReconnectMax = std::chrono::seconds(cfg.advanced.reconnect_max_s);
  topts.Logger = log;
  topts.BuildHealth = [st] { return st->snapshot(); };
  topts.OnRPC = [dispatcher](const Ctx& ctx, protocol::RPCRequest req) {
    return dispatcher->Handle(ctx, std::move(req));
  };
  // The pusher is set (step 11) before the tunnel runs, so these never see it change.
  topts.OnConnect = [st] {
    if (st->pusher) st->pusher->OnConnect();
  };
  topts.OnDisconnect = [st] {
    if (st->pusher) st->pusher->OnDisconnect();
  };
  topts.OnDocAck = [st](const protocol::DocAckFrame& frame) {
    if (st->pusher) st->pusher->HandleAck(frame);
  };
  std::shared_ptr<transport::Tunnel> tunnel = transport::Tunnel::New(topts);
  // Tasks reach the tunnel through this: they are not waited for at the end (step 18), so one may
  // still run while the command's objects go away.
  std::weak_ptr<transport::Tunnel> weakTunnel = tunnel;

  // Pusher, when there is a cache.
  if (st->store) {
    st->pusher = std::make_shared<docqueue::Pusher>(
        st->store,
        [weakTunnel](protocol::OutgoingFrame f) -> Result<void> {
          if (auto t = weakTunnel.lock()) return t->Write(std::move(f));
          return transport::ErrNotConnected;
        },
        log);
    st->pusher->SetOptOutDeleter(NewOptOutDeleter(root, utmClient));
  }

  std::vector<std::jthread> tasks;
  // UTM tasks.
  if (utmUsed) {
    tasks.emplace_back([root, st, utmClient, log] { utmRecheckLoop(root, *st, *utmClient, *log); });
    tasks.emplace_back([root, st, utmClient, log] { optOutScrapeLoop(root, *st, *utmClient, *log); });
    if (st->pusher) tasks.emplace_back([root, st] { st->pusher->Run(root); });
  }

  // Session renewal.
  tasks.emplace_back([root, configPath, updater = TunnelUpdater(weakTunnel), log] {
    rotateLoop(root, configPath, updater, *log);
  });

  // The marking bearer refresh.
  SigningTasks signing;
  startBearerRefresh(root, chzService, configPath, tasks, signing);

  // The marking start-up with the local API and its marking routes, or without marking the
  // local API in its EGAIS-only form. The marking cloud client runs in both setups: bottle
  // openings need nothing else.
  LocalAPITasks localAPI;
  const VskrytieCloudOptions cloudOpts = vskrytieCloudOptionsFromEnv();
  if (cfg.ChzConfigured()) {
    startChzMarking(root, configPath, cfg, chzService, st->utmReachable, log, {tasks, signing, localAPI},
                    {.cloud = cloudOpts});
  } else {
    const VskrytieCloud vskrytie = startVskrytieCloud(root, configPath, cfg, log, tasks, cloudOpts);
    startEgaisOnlyLocalAPI(root, configPath, cfg, st->utmReachable, vskrytie, log, localAPI);
  }

  // Forced stop.
  startForcedStop(root);

  // The main loop.
  if (relay) {
    log->Info("режим ЧЗ-relay — WSS-туннель не используется");
    root->Wait();
  } else {
    tunnel->Run(root);
  }

  // The process ends as soon as this returns. The other tasks are not waited for, so one that
  // is stuck cannot hold up the stop; only a signature under way (sign-in, CertTK) gets a moment
  // to end its signing tool and remove its temporary files, and the local API's listeners end
  // within their shutdown grace.
  signing.WaitEnded(kSigningStopWait);
  localAPI.Wait();
  log->Info("агент остановлен");
  for (auto& task : tasks) task.detach();
  return 0;
}

}  // namespace vorta::cmd
