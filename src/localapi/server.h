#pragma once
// The local API for the point-of-sale plug-ins: the plain-HTTP and the HTTPS listener (the same
// routes on both), the guard that decides who may call, the route table and the handlers. The
// Server is filled once by its creator (the run command or the marking start-up) and read-only
// afterwards, so handlers on any number of threads share it without a lock.
//
// Each handler lives in its own file (handle_<route>.cpp); what a handler works with is a field of
// ServerConfig (shared by every route) or of MarkingDeps (marking routes).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kegs/routes.h"
#include "localapi/entitlements.h"
#include "localapi/http.h"
#include "localapi/ladder.h"
#include "localapi/marking_deps.h"

namespace vorta {
class TaskPool;
}
namespace vorta::chzcloud {
class Client;
}
namespace vorta::transport {
class Logger;
}

namespace vorta::localapi {

// The shop's identifiers for records sent to the cloud.
struct OrgIDs {
  std::string companyID;
  std::string inn;
  std::string fsrarID;
};
using CtxProvider = std::function<OrgIDs()>;

// Timings and limits with their production values; tests shorten them.
struct ServerTuning {
  // Timeouts, connection cap, body limit, threads (the address and certificate are set per
  // listener).
  net::HttpServerOptions listener;
  // How long the listeners let requests in progress finish when the run context ends.
  Clock::duration shutdownGrace = std::chrono::seconds(5);
  // After an online answer, how long the ladder still waits for the local module's sold veto.
  Clock::duration vetoGrace = std::chrono::milliseconds(150);
  // At most this many online and offline checks run at once (more wait for a free thread).
  std::size_t checkThreads = 32;
  // How long keg-tap waits for the cloud before it queues the connection instead.
  kegs::CloudBudgetRule kegTapBudget;
  // Called with the address each listener actually bound (tests bind port 0).
  std::function<void(const std::string& addr)> onListening;
};

struct ServerConfig {
  std::string addr;    // plain-HTTP bind address (EffectiveLocalAPIAddr)
  std::string secret;  // local_api.shared_secret; empty: none
  bool allowLAN = false;
  std::shared_ptr<chzcloud::Client> cloud;  // the marking cloud client; absent: no bottle openings
  CtxProvider ctxProv;  // absent: three empty identifiers
  std::shared_ptr<const transport::Logger> logger;  // absent: nothing is logged
  std::shared_ptr<const MarkingDeps> marking;       // absent in the EGAIS-only setup
  EntitlementsProvider entProv;                     // absent: /local/v1/entitlements answers 404
  ServerTuning tuning;
};

class Server {
 public:
  explicit Server(ServerConfig cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves plain HTTP on the configured address until ctx ends, then gives requests in progress
  // the shutdown grace. Gives the listener's error (for example "listen tcp 127.0.0.1:8765:
  // bind: address already in use"), or nothing after a normal stop.
  Result<void> Serve(const Ctx& ctx);
  // The same for HTTPS on bindAddr with the certificate and key.
  Result<void> ServeTLS(const Ctx& ctx, const std::string& bindAddr, const net::ServerCertificate& cert);

  // The request handler of one listener: the route table behind the guard for that address.
  Handler handlerForBind(std::string_view bindAddr) const;

  // Asks the online check and the local module at once and answers with the best tier within
  // OnlineWait (see ladder.h). Also used by the keg-tap route.
  codesCheckResponse runCodesLadder(const Ctx& ctx, const std::vector<std::string>& codes,
                                    const std::string& fiscalDriveNumber) const;

  const ServerConfig& Config() const { return cfg_; }

 private:
  class Mux;

  Result<void> serveOn(const Ctx& ctx, const std::string& bindAddr, const net::ServerCertificate* cert) const;
  void registerRoutes(Mux& mux) const;
  Handler withGuard(Handler next, std::string_view bindAddr) const;

  // The route handlers, in the order of the route table.
  void handleEntitlements(Response& w, const Request& r) const;
  void handleVskrytieCapture(Response& w, const Request& r) const;
  void handleCatalog(Response& w, const Request& r) const;
  void handleGtinAttribution(Response& w, const Request& r) const;
  void handleCodesCheck(Response& w, const Request& r) const;
  void handleLmchzCheck(Response& w, const Request& r) const;
  void handleDeductionNotify(Response& w, const Request& r) const;
  void handleChzSold(Response& w, const Request& r) const;
  void handleChzReturned(Response& w, const Request& r) const;
  void handleKegTap(Response& w, const Request& r) const;
  void handleKegPourNotify(Response& w, const Request& r) const;
  void handleKegs(Response& w, const Request& r) const;

  enum class SoldOp { Sell, Return };
  void relaySoldDB(Response& w, const Request& r, SoldOp op) const;

  ServerConfig cfg_;
  std::unique_ptr<TaskPool> checks_;  // the ladder's online and offline checks
};

// Whether a bind address is on the loopback interface: "localhost" in any letter case, or an IP
// address in 127.0.0.0/8 or ::1. A host name other than localhost never is, nor is an empty host
// (every interface).
bool isLoopbackAddr(std::string_view addr);

}  // namespace vorta::localapi
