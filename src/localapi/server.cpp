/*
 * Runs a listener from bind to shutdown on the thread that calls it. Serve and ServeTLS share
 * serveOn, which builds a route table and guard for the address, starts the server and blocks
 * until the context ends. After construction the configuration is only read.
 */
#include "localapi/server.h"

#include "base/task_pool.h"
#include "localapi/routes.h"
#include "transport/logger.h"

namespace vorta::localapi {

// checks_ reads cfg_, not the moved-from cfg; this works because the class declares cfg_ first.
Server::Server(ServerConfig cfg)
    : cfg_(std::move(cfg)), checks_(std::make_unique<TaskPool>(cfg_.tuning.checkThreads)) {
  // Calling an empty std::function throws, hence a default.
  if (!cfg_.ctxProv) cfg_.ctxProv = [] { return OrgIDs{}; };
}

// Stays here because unique_ptr needs the whole TaskPool type to delete it, and the header only
// forward-declares it.
Server::~Server() = default;

Handler Server::handlerForBind(std::string_view bindAddr) const {
  Mux mux;
  registerRoutes(mux);
  return withGuard(std::move(mux), bindAddr);
}

Result<void> Server::Serve(const Ctx& ctx) { return serveOn(ctx, cfg_.addr, nullptr); }

Result<void> Server::ServeTLS(const Ctx& ctx, const std::string& bindAddr, const net::ServerCertificate& cert) {
  return serveOn(ctx, bindAddr, &cert);
}

Result<void> Server::serveOn(const Ctx& ctx, const std::string& bindAddr, const net::ServerCertificate* cert) const {
  const auto* log = cfg_.logger.get();
  if (log) {
    log->Info(cert ? "localapi: TLS-слушатель запущен" : "localapi: слушатель запущен", "addr", bindAddr, "allow_lan",
              cfg_.allowLAN);
  }
  net::HttpServerOptions opts = cfg_.tuning.listener;
  opts.addr = bindAddr;
  if (cert) opts.tls = *cert;
  auto server = net::HttpServer::Start(std::move(opts), handlerForBind(bindAddr));
  if (!server) return server.error();
  if (cfg_.tuning.onListening) cfg_.tuning.onListening((*server)->LocalAddr());
  ctx->Wait();
  (*server)->Shutdown(cfg_.tuning.shutdownGrace);
  if (log) log->Info(cert ? "localapi: TLS-слушатель остановлен" : "localapi: слушатель остановлен");
  return {};
}

}  // namespace vorta::localapi
