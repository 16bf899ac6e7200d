// Drives the tunnel alone for the end-to-end tests, until the run command wires it up.
//
//   tunnel_probe --pool URL[,URL...] [--weights 1,3] --token T [--connection-id C]
//                [--heartbeat-ms N] [--reconnect-min-ms N] [--reconnect-max-ms N]
//                [--handshake-ms N] [--write-timeout-ms N] [--rpc-workers N] [--rpc-queue N]
//                [--rpc-memory N] [--log-level L]
//   tunnel_probe --probe URL --token T [--timeout-ms N]
//
// Running, it serves "rpc" frames by path: /echo answers 200 with the request body and the
// header X-Echo-Method; /sleep/<ms> waits that long (or until the stop) and answers 200;
// /error answers an "error" frame with code utm_unreachable; /big/<n> answers with an n-byte
// body; anything else is 404. Standard output gets "connected" after each dial and
// "doc_ack <type> <id> <delete>" per acknowledged document; standard input takes
// "token <T>", "pool <URL>[,<URL>...]" and "write <json-of-an-error-frame>". SIGINT/SIGTERM stop
// it; it prints "stopped" when Run has returned.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/flags.h"
#include "platform/signals.h"
#include "protocol/codec.h"
#include "transport/tunnel.h"

using namespace vorta;
using namespace std::chrono_literals;

namespace {

std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::cout << line << std::endl;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::vector<config::TunnelPoolEntry> makePool(const std::string& urls, const std::string& weights) {
  std::vector<config::TunnelPoolEntry> pool;
  auto w = split(weights, ',');
  auto u = split(urls, ',');
  for (size_t i = 0; i < u.size(); ++i) {
    pool.push_back({u[i], "primary", i < w.size() ? std::stoi(w[i]) : 0});
  }
  return pool;
}

protocol::RPCResult serve(const Ctx& ctx, protocol::RPCRequest r) {
  protocol::RPCResult res;
  if (r.Path == "/echo") {
    res.Reply.Status = 200;
    res.Reply.Headers["X-Echo-Method"] = r.Method;
    res.Reply.BodyB64 = r.BodyB64;
  } else if (r.Path.rfind("/sleep/", 0) == 0) {
    int ms = std::stoi(r.Path.substr(7));
    SleepFor(ctx, std::chrono::milliseconds(ms));
    res.Reply.Status = 200;
    res.Reply.BodyB64 = Base64Encode("slept " + std::to_string(ms));
  } else if (r.Path == "/error") {
    res.Err = protocol::Error{"error", r.ID, std::string(protocol::CodeUTMUnreachable), "simulated"};
  } else if (r.Path.rfind("/big/", 0) == 0) {
    res.Reply.Status = 200;
    res.Reply.BodyB64 = Base64Encode(std::string(std::stoul(r.Path.substr(5)), 'x'));
  } else {
    res.Reply.Status = 404;
  }
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  auto [root, stop] = WithCancel(Context::Background());
  platform::InstallStopSignals([stop = stop] { stop(); });

  FlagSet fs("tunnel_probe");
  std::string pool, weights, token, connID, logLevel, probeURL;
  int heartbeat = 0, rmin = 0, rmax = 0, handshake = 0, timeout = 0, writeTimeout = 0;
  int rpcWorkers = 0, rpcQueue = -1, rpcMemory = 0;
  fs.String("pool", &pool, "", "comma-separated tunnel URLs");
  fs.String("weights", &weights, "", "comma-separated weights of the pool entries");
  fs.String("token", &token, "", "session token");
  fs.String("connection-id", &connID, "", "connection identifier");
  fs.String("log-level", &logLevel, "debug", "log level");
  fs.String("probe", &probeURL, "", "probe this URL once and exit");
  fs.Int("heartbeat-ms", &heartbeat, 0, "ping period");
  fs.Int("reconnect-min-ms", &rmin, 0, "first reconnect pause");
  fs.Int("reconnect-max-ms", &rmax, 0, "largest reconnect pause");
  fs.Int("handshake-ms", &handshake, 0, "dial limit");
  fs.Int("timeout-ms", &timeout, 5000, "probe limit");
  fs.Int("write-timeout-ms", &writeTimeout, 0, "how long a write may see no progress");
  fs.Int("rpc-workers", &rpcWorkers, 0, "requests served at once (0: the default)");
  fs.Int("rpc-queue", &rpcQueue, -1, "requests waiting for a worker (-1: the default)");
  fs.Int("rpc-memory", &rpcMemory, 0, "bytes of bodies in flight (0: the default)");
  if (auto code = fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return *code;

  if (!probeURL.empty()) {
    auto r = transport::Probe(root, probeURL, token, std::chrono::milliseconds(timeout));
    say(std::string("probe ok=") + (r.ok ? "true" : "false") + " status=" + std::to_string(r.status) +
        " err=" + r.errText);
    return r.ok ? 0 : 1;
  }

  transport::Options o;
  o.Pool = makePool(pool, weights);
  o.PoolSelector = std::make_shared<tunnelpool::Selector>();
  o.SessionToken = token;
  o.ConnectionID = connID;
  o.HeartbeatEvery = std::chrono::milliseconds(heartbeat);
  o.ReconnectMin = std::chrono::milliseconds(rmin);
  o.ReconnectMax = std::chrono::milliseconds(rmax);
  o.HandshakeTimeout = std::chrono::milliseconds(handshake);
  o.WriteTimeout = std::chrono::milliseconds(writeTimeout);
  if (rpcWorkers > 0) o.RPC.workers = static_cast<std::size_t>(rpcWorkers);
  if (rpcQueue >= 0) o.RPC.queue = static_cast<std::size_t>(rpcQueue);
  o.RPCMemoryCap = static_cast<std::size_t>(rpcMemory);
  o.Logger = std::make_shared<transport::Logger>(logLevel);
  o.BuildHealth = [] {
    protocol::HealthSnapshot h;
    h.AgentVersion = "0.6.0";
    return h;
  };
  o.OnRPC = serve;
  o.OnConnect = [] { say("connected"); };
  o.OnDocAck = [](const protocol::DocAckFrame& a) {
    for (const auto& d : a.Docs) {
      say("doc_ack " + d.DocType + " " + d.DocID + " " + (d.DeleteFromUTM ? "true" : "false"));
    }
  };
  transport::Tunnel tunnel(std::move(o));

  // Commands on standard input; the reader is left behind at exit (it may block in getline).
  std::thread([&tunnel] {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto sp = line.find(' ');
      std::string cmd = line.substr(0, sp), arg = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (cmd == "token") {
        tunnel.SetSessionToken(arg);
        say("token set");
      } else if (cmd == "pool") {
        tunnel.SetPool(makePool(arg, ""));
        say("pool set");
      } else if (cmd == "write") {
        auto e = protocol::Decode<protocol::Error>(arg);
        auto w = e.has_error() ? Result<void>(e.error()) : tunnel.Write(*e);
        say(w.has_error() ? "write failed: " + w.error().Message() : "written");
      }
    }
  }).detach();

  tunnel.Run(root);
  say("stopped");
  std::fflush(stdout);
  std::_Exit(0);  // the stdin reader may still hold the tunnel
}
