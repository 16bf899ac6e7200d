#include "transport/tunnel.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "net/ws_url.h"
#include "protocol/codec.h"
#include "protocol/frame_peek.h"
#include "protocol/frame_text.h"
#include "transport/tunnel_core.h"

namespace vorta::transport {

const Error ErrNotConnected = Error::Sentinel("not connected");

namespace {

Options withDefaults(Options o) {
  if (o.HeartbeatEvery <= Clock::duration::zero()) o.HeartbeatEvery = DefaultHeartbeatEvery;
  if (o.ReconnectMin == Clock::duration::zero()) o.ReconnectMin = DefaultReconnectMin;
  if (o.ReconnectMax == Clock::duration::zero()) o.ReconnectMax = DefaultReconnectMax;
  if (o.HandshakeTimeout <= Clock::duration::zero()) o.HandshakeTimeout = DefaultHandshakeTimeout;
  if (o.WriteTimeout <= Clock::duration::zero()) o.WriteTimeout = DefaultWriteTimeout;
  if (o.RPCMemoryCap == 0) o.RPCMemoryCap = DefaultRPCMemoryCap;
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
  if (pause > max / 2) return max;
  return std::min(2 * pause, max);
}

Result<void> Tunnel::Core::write(protocol::OutgoingFrame frame) {
  auto text = protocol::Encode(std::move(frame));
  if (text.has_error()) return Error::Wrap("marshal", text.error());
  std::shared_ptr<TunnelConn> c;
  {
    std::lock_guard lk(mu);
    c = conn;
  }
  if (!c) return ErrNotConnected;
  // The connection orders the writes of several tasks and bounds each by its deadline; no lock
  // of the tunnel is held while the cloud takes its time.
  const auto pieces = text->Pieces();
  return c->WriteText(pieces);
}

void Tunnel::Core::writeAsync(protocol::OutgoingFrame frame, ByteBudget::Lease lease,
                              std::function<void(Result<void>)> done) {
  // The text and the bytes it was counted against go together, the text first.
  struct Held {
    ByteBudget::Lease lease;
    protocol::FrameText text;
  };
  auto text = protocol::Encode(std::move(frame));
  if (text.has_error()) {
    if (done) done(Error::Wrap("marshal", text.error()));
    return;
  }
  std::shared_ptr<TunnelConn> c;
  {
    std::lock_guard lk(mu);
    c = conn;
  }
  if (!c) {
    if (done) done(ErrNotConnected);
    return;
  }
  auto held = std::make_shared<Held>(Held{std::move(lease), std::move(*text)});
  const auto pieces = held->text.Pieces();
  c->WriteTextAsync(pieces, held, std::move(done));
}

void Tunnel::Core::heartbeat(const Ctx& ctx, TunnelConn& c) {
  const Clock::duration every = opts.HeartbeatEvery;
  Clock::time_point next = TimeAfter(every);
  for (;;) {
    if (ctx->WaitFor(next - Clock::now())) return;
    // Like a ticker: a late tick is not made up for.
    const Clock::time_point now = Clock::now();
    next = next > Clock::time_point::max() - every ? Clock::time_point::max() : next + every;
    if (next <= now) next = TimeAfter(every);
    protocol::Ping ping;
    if (opts.BuildHealth) ping.Health = opts.BuildHealth();
    if (auto w = write(std::move(ping)); w.has_error()) {
      // A connection that cannot carry a ping is no connection: end it, so that the loop dials
      // again instead of keeping a session that the cloud already counts as gone.
      log->Warn("не удалось отправить heartbeat", "err", w.error());
      c.Close();
      return;
    }
  }
}

void Tunnel::Core::readLoop(const Ctx& ctx, TunnelConn& c, Error& readErr) {
  for (;;) {
    auto msg = c.Read();
    if (msg.has_error()) {
      readErr = msg.error();
      return;
    }
    // A request is weighed before it is parsed: one that does not fit costs no more than its
    // text, and one that does has its body lifted out of the text rather than copied.
    if (auto peek = protocol::PeekFrame(*msg); peek && peek->type == protocol::TypeRPC && opts.OnRPC) {
      readRPC(ctx, std::move(*msg), *peek);
      continue;
    }
    const std::size_t frameBytes = msg->size();
    auto frame = protocol::ParseFrame(*msg);
    *msg = std::string();  // the parsed frame holds what is needed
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
      auto req = frame->Take<protocol::RPCRequest>();
      if (req.has_error()) {
        log->Warn("ошибка разбора RPC", "err", req.error());
        continue;
      }
      if (!opts.OnRPC) continue;
      const std::size_t bytes = rpcBytesOf(frameBytes, req->BodyB64.size());
      auto lease = rpcBytes.TryTake(bytes);
      if (!lease) {
        refuseRPC(req->ID, tooLargeForMemory("запрос", bytes));
        continue;
      }
      admitRPC(ctx, std::move(*req), std::move(*lease));
      continue;
    }
    log->Warn("неожиданный тип фрейма", "type", type);
  }
}

void Tunnel::Core::readRPC(const Ctx& ctx, std::string text, const protocol::FramePeek& peek) {
  const std::size_t bytes = rpcBytesOf(text.size(), peek.bodyLen);
  auto lease = rpcBytes.TryTake(bytes);
  if (!lease) {
    refuseRPC(peek.id, tooLargeForMemory("запрос", bytes));
    return;
  }
  auto [rest, body] = protocol::LiftBody(std::move(text), peek);
  auto frame = protocol::ParseFrame(rest);
  if (frame.has_error()) {
    log->Warn("некорректный фрейм", "err", frame.error());
    return;
  }
  auto req = frame->Take<protocol::RPCRequest>();
  if (req.has_error()) {
    log->Warn("ошибка разбора RPC", "err", req.error());
    return;
  }
  req->BodyB64 = std::move(body);
  admitRPC(ctx, std::move(*req), std::move(*lease));
}

Result<void> Tunnel::Core::runOnce(const Ctx& ctx) {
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
  dialOpts.WriteTimeout = opts.WriteTimeout;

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
  std::thread hb;
  Error readErr;
  try {
    hb = std::thread([this, hbCtx = hbCtx, c] { heartbeat(hbCtx, *c); });
  } catch (const std::system_error& e) {
    // Without pings the cloud would drop the session anyway; better to say why and try again.
    readErr = Error::New(std::string("start heartbeat: ") + e.what());
  }
  if (hb.joinable()) readLoop(ctx, *c, readErr);

  c->Close();
  stopHeartbeat();
  watcher.Reset();
  {
    std::lock_guard lk(mu);
    if (conn == c) conn.reset();
  }
  if (hb.joinable()) hb.join();
  if (opts.OnDisconnect) opts.OnDisconnect();

  if (Is(readErr, ErrCanceled) || Is(readErr, ErrDeadlineExceeded)) return {};
  if (opts.PoolSelector) opts.PoolSelector->MarkFailed(url);
  return Error::Wrap("read", readErr);
}

Tunnel::Tunnel(Options opts) : core_(std::make_shared<Core>()) {
  core_->opts = withDefaults(std::move(opts));
  core_->log = core_->opts.Logger;
  core_->token = core_->opts.SessionToken;
  core_->pool = core_->opts.Pool;
  core_->workers = RPCWorkers::New(core_->opts.RPC);
  core_->rpcBytes = ByteBudget(core_->opts.RPCMemoryCap);
}

std::unique_ptr<Tunnel> Tunnel::New(Options opts) { return std::make_unique<Tunnel>(std::move(opts)); }

Tunnel::~Tunnel() { core_->workers->Release(); }

void Tunnel::Run(const Ctx& ctx) {
  const auto& o = core_->opts;
  Clock::duration pause = o.ReconnectMin;
  for (;;) {
    if (auto r = core_->runOnce(ctx); r.has_error()) {
      core_->log->Warn("сессия туннеля завершена", "err", r.error());
    }
    if (ctx->Done()) break;
    core_->log->Info("переподключение", "after", pause);
    if (ctx->WaitFor(pause)) break;
    pause = nextPause(pause, o.ReconnectMax);
  }
  core_->workers->WaitIdle(o.RPCDrainWait);
}

Result<void> Tunnel::Write(protocol::OutgoingFrame frame) { return core_->write(std::move(frame)); }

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
