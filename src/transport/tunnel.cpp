#include "transport/tunnel.h"

#include <mutex>
#include <thread>

#include "net/ws_url.h"
#include "protocol/codec.h"
#include "transport/tunnel_tasks.h"

namespace vorta::transport {

const Error ErrNotConnected = Error::Sentinel("not connected");

struct Tunnel::Core : std::enable_shared_from_this<Tunnel::Core> {
  Options opts;  // defaults applied
  std::shared_ptr<transport::Logger> log;

  std::mutex mu;  // guards conn, token and pool; held for the whole of each send
  std::shared_ptr<TunnelConn> conn;
  std::string token;
  std::vector<config::TunnelPoolEntry> pool;

  Result<void> write(const protocol::OutgoingFrame& frame);
  Result<void> runOnce(const Ctx& ctx, const std::shared_ptr<Tasks>& tasks);
  void readLoop(const Ctx& ctx, TunnelConn& c, const std::shared_ptr<Tasks>& tasks,
                const std::shared_ptr<Core>& self, Error& readErr);
  void heartbeat(const Ctx& ctx);
  void handleRPC(const Ctx& ctx, const protocol::RPCRequest& req);
};

namespace {

Options withDefaults(Options o) {
  if (o.HeartbeatEvery <= Clock::duration::zero()) o.HeartbeatEvery = DefaultHeartbeatEvery;
  if (o.ReconnectMin == Clock::duration::zero()) o.ReconnectMin = DefaultReconnectMin;
  if (o.ReconnectMax == Clock::duration::zero()) o.ReconnectMax = DefaultReconnectMax;
  if (o.HandshakeTimeout <= Clock::duration::zero()) o.HandshakeTimeout = DefaultHandshakeTimeout;
  if (!o.Logger) o.Logger = std::make_shared<transport::Logger>("info");
  if (!o.Dial) o.Dial = DialWebSocket;
  return o;
}

}  // namespace

std::string normalizeEgaisPath(const std::string& url) {
  auto u = net::ParseURLParts(url);
  if (u.has_error() || u->host.empty()) return url;
  u->path = "/ws/egais";
  return u->String();
}

Clock::duration nextPause(Clock::duration pause, Clock::duration max) {
  return std::min(2 * pause, max);
}

Result<void> Tunnel::Core::write(const protocol::OutgoingFrame& frame) {
  auto text = protocol::Marshal(frame);
  if (text.has_error()) return Error::Wrap("marshal", text.error());
  std::lock_guard lk(mu);
  if (!conn) return ErrNotConnected;
  return conn->WriteText(*text);
}

void Tunnel::Core::handleRPC(const Ctx& ctx, const protocol::RPCRequest& req) {
  protocol::RPCResult res = opts.OnRPC(ctx, req);
  if (res.Err) {
    (void)write(*res.Err);  // the handler's error frame as it is; a lost one is not logged
    return;
  }
  res.Reply.Type = std::string(protocol::TypeRPCReply);
  res.Reply.ID = req.ID;
  if (auto w = write(res.Reply); w.has_error()) {
    log->Warn("не удалось отправить ответ RPC", "id", req.ID, "err", w.error());
  }
}

void Tunnel::Core::heartbeat(const Ctx& ctx) {
  const Clock::duration every = opts.HeartbeatEvery;
  Clock::time_point next = Clock::now() + every;
  for (;;) {
    if (ctx->WaitFor(next - Clock::now())) return;
    // Like a ticker: a late tick is not made up for.
    next += every;
    if (Clock::time_point now = Clock::now(); next <= now) next = now + every;
    protocol::Ping ping;
    if (opts.BuildHealth) ping.Health = opts.BuildHealth();
    if (auto w = write(ping); w.has_error()) {
      log->Warn("не удалось отправить heartbeat", "err", w.error());
      return;
    }
  }
}

void Tunnel::Core::readLoop(const Ctx& ctx, TunnelConn& c, const std::shared_ptr<Tasks>& tasks,
                            const std::shared_ptr<Core>& self, Error& readErr) {
  for (;;) {
    auto msg = c.Read();
    if (msg.has_error()) {
      readErr = msg.error();
      return;
    }
    auto frame = protocol::ParseFrame(*msg);
    if (frame.has_error()) {
      log->Warn("некорректный фрейм", "err", frame.error());
      continue;
    }
    const std::string& type = frame->Type();
    if (type == protocol::TypePong) continue;
    if (type == protocol::TypeDocAck) {
      if (!opts.OnDocAck) continue;
      auto ack = frame->As<protocol::DocAckFrame>();
      if (ack.has_error()) {
        log->Warn("ошибка разбора doc_ack", "err", ack.error());
        continue;
      }
      opts.OnDocAck(*ack);
      continue;
    }
    if (type == protocol::TypeRPC) {
      auto req = frame->As<protocol::RPCRequest>();
      if (req.has_error()) {
        log->Warn("ошибка разбора RPC", "err", req.error());
        continue;
      }
      if (!opts.OnRPC) continue;
      // The task gets the context of Run, not of this connection: it outlives the connection.
      tasks->Start([self, ctx, r = std::move(*req)] { self->handleRPC(ctx, r); });
      continue;
    }
    log->Warn("неожиданный тип фрейма", "type", type);
  }
}

Result<void> Tunnel::Core::runOnce(const Ctx& ctx, const std::shared_ptr<Tasks>& tasks) {
  std::string tok;
  std::vector<config::TunnelPoolEntry> poolCopy;
  {
    std::lock_guard lk(mu);
    tok = token;
    poolCopy = pool;
  }
  std::string url;
  if (opts.PoolSelector) {
    url = opts.PoolSelector->Pick(poolCopy);
    // A pinned URL is used exactly; pool URLs give only scheme, host, port and query.
    if (tunnelpool::ServiceURLOverride().empty()) url = normalizeEgaisPath(url);
  }

  net::WsDialOptions dialOpts;
  dialOpts.Headers.emplace_back("Authorization", "Bearer " + tok);
  if (!opts.ConnectionID.empty()) dialOpts.Headers.emplace_back("X-Connection-Id", opts.ConnectionID);
  dialOpts.HandshakeTimeout = opts.HandshakeTimeout;

  log->Info("подключение к облаку", "url", url);
  auto dialed = opts.Dial(ctx, url, dialOpts);
  if (dialed.has_error()) {
    if (opts.PoolSelector) opts.PoolSelector->MarkFailed(url);
    const auto& f = dialed.error();
    if (f.status != 0) {
      return Error::Wrapped("dial " + url + ": HTTP " + std::to_string(f.status) + ": " + f.err.Message(), f.err);
    }
    return Error::Wrapped("dial " + url + ": " + f.err.Message(), f.err);
  }
  std::shared_ptr<TunnelConn> c = std::move(*dialed);
  bool staleToken;
  {
    std::lock_guard lk(mu);
    conn = c;
    staleToken = token != tok;
  }
  // A token replaced while this dial was under way: the connection goes as if it had been
  // replaced right after, so the next one logs in with the new token.
  if (staleToken) c->Close();
  if (opts.OnConnect) opts.OnConnect();
  log->Info("туннель установлен");

  // The watcher: closing the connection when ctx ends makes the read below fail.
  auto watcher = ctx->OnCancel([c] { c->Close(); });
  auto [hbCtx, stopHeartbeat] = WithCancel(ctx);
  std::thread hb([this, hbCtx = hbCtx] { heartbeat(hbCtx); });

  Error readErr;
  readLoop(ctx, *c, tasks, shared_from_this(), readErr);

  // Close first: a send stuck on a dead connection then fails and lets go of mu.
  c->Close();
  stopHeartbeat();
  watcher.Reset();
  {
    std::lock_guard lk(mu);
    if (conn == c) conn.reset();
  }
  hb.join();

  if (Is(readErr, ErrCanceled) || Is(readErr, ErrDeadlineExceeded)) return {};
  if (opts.PoolSelector) opts.PoolSelector->MarkFailed(url);
  return Error::Wrap("read", readErr);
}

Tunnel::Tunnel(Options opts) : core_(std::make_shared<Core>()), tasks_(std::make_shared<Tasks>()) {
  core_->opts = withDefaults(std::move(opts));
  core_->log = core_->opts.Logger;
  core_->token = core_->opts.SessionToken;
  core_->pool = core_->opts.Pool;
}

std::unique_ptr<Tunnel> Tunnel::New(Options opts) { return std::make_unique<Tunnel>(std::move(opts)); }

Tunnel::~Tunnel() { tasks_->Release(); }

void Tunnel::Run(const Ctx& ctx) {
  const auto& o = core_->opts;
  Clock::duration pause = o.ReconnectMin;
  for (;;) {
    if (auto r = core_->runOnce(ctx, tasks_); r.has_error()) {
      core_->log->Warn("сессия туннеля завершена", "err", r.error());
    }
    if (ctx->Done()) break;
    core_->log->Info("переподключение", "after", pause);
    if (ctx->WaitFor(pause)) break;
    pause = nextPause(pause, o.ReconnectMax);
  }
  tasks_->WaitIdle(o.RPCDrainWait);
}

Result<void> Tunnel::Write(const protocol::OutgoingFrame& frame) { return core_->write(frame); }

void Tunnel::SetPool(std::vector<config::TunnelPoolEntry> pool) {
  std::lock_guard lk(core_->mu);
  core_->pool = std::move(pool);
}

void Tunnel::SetSessionToken(std::string token) {
  std::shared_ptr<TunnelConn> old;
  {
    std::lock_guard lk(core_->mu);
    core_->token = std::move(token);
    old = std::move(core_->conn);
  }
  if (old) old->Close();
}

ProbeResult Probe(const Ctx& ctx, const std::string& url, const std::string& token,
                  Clock::duration timeout, const TunnelDialer& dial) {
  auto [pctx, cancel] = WithTimeout(ctx, timeout);
  net::WsDialOptions o;
  o.Headers.emplace_back("Authorization", "Bearer " + token);
  o.HandshakeTimeout = timeout;
  auto r = dial ? dial(pctx, url, o) : DialWebSocket(pctx, url, o);
  cancel();
  if (r.has_error()) return ProbeResult{false, r.error().status, r.error().err.Message()};
  (*r)->Close();
  return ProbeResult{true, 0, ""};
}

}  // namespace vorta::transport
