"""The local API measured side by side, in one run.

throughput: `wrk` with CONNS keep-alive connections for SECONDS against GET
    /local/v1/entitlements of a running `vorta-egais run` (EGAIS-only setup, against the
    simulator), and the same against nginx serving the same bytes as a static file on another
    loopback port; ROUNDS alternating rounds. Prints requests/s and p50/p99 of each, and the
    agent's share of nginx's rate. Targets: at least 50 % of nginx's requests/s, p99 <= 5 ms.

codes: POST /local/v1/codes-check with one code at RATE requests/s for SECONDS, through
    localapi_probe whose online check is a fake answering over loopback at once, against the same
    request straight to that fake, with the same client; a third path has the local module on
    (a fake answering at once), and a fourth asks that fake directly. One request per path per
    tick, interleaved. Prints p50/p99 of
    each path and what the agent adds at p50. Target: <= 1 ms added at p50; with the module on,
    no wait beyond its answer (not the 150 ms veto grace).

    python3 bench/localapi/bench_localapi.py throughput --agent build-run/vorta-egais
    python3 bench/localapi/bench_localapi.py codes --probe build-run/localapi_probe
"""

import argparse
import http.client
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Optional

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tools.sim import Simulator, write_config  # noqa: E402
from tools.sim.agentconfig import free_ports  # noqa: E402

CODE = "0104600000000017215abcdef"


def cpu_of(pid: int) -> float:
    """CPU seconds of the process and its children that still run (nginx's workers)."""
    text = Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()
    own = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    children = Path(f"/proc/{pid}/task/{pid}/children")
    kids = children.read_text().split() if children.exists() else []
    return own + sum(cpu_of(int(k)) for k in kids)


def wait_port(port: int, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while True:
        try:
            http.client.HTTPConnection("127.0.0.1", port, timeout=1).connect()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


# ---- throughput ---------------------------------------------------------------------------

def to_ms(text: str) -> float:
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(url: str, conns: int, seconds: int, pid: int) -> Dict[str, float]:
    cpu0 = cpu_of(pid)
    out = subprocess.run(["wrk", "-t2", f"-c{conns}", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    cpu = cpu_of(pid) - cpu0
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = {p: to_ms(v) for p, v in re.findall(r"^\s+(50|99)%\s+(\S+)", out, re.M)}
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": rps, "p50": lat["50"], "p99": lat["99"], "cpu_share": cpu / seconds,
            "cpu_us": cpu / (rps * seconds) * 1e6, "errors": float(errors.group(1)) if errors else 0.0}


def nginx_conf(work: Path, port: int) -> Path:
    conf = work / "nginx.conf"
    conf.write_text(f"""
worker_processes auto;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path {work}/tmp;
  proxy_temp_path {work}/tmp;
  fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp;
  scgi_temp_path {work}/tmp;
  server {{
    listen 127.0.0.1:{port};
    location / {{ root {work}/www; default_type application/json; }}
  }}
}}
""")
    return conf


def throughput(args) -> int:
    work = Path(tempfile.mkdtemp(prefix="vorta-bench-localapi-"))
    work.chmod(0o755)  # nginx's workers may run as another user
    plain, tls, nginx_port = free_ports(3)
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.pop("EGAIS_SERVICE_URL", None)
    with Simulator() as sim:
        cfg = write_config(work / "vorta-egais.yaml", sim.agent_config({
            "log_level": "warn",
            "local_api": {"addr": f"127.0.0.1:{plain}", "tls_addr": f"127.0.0.1:{tls}"}}))
        agent = subprocess.Popen([args.agent, "run", "--config", str(cfg)], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=open(work / "agent.log", "wb"))
        nginx = None
        try:
            wait_port(plain)
            conn = http.client.HTTPConnection("127.0.0.1", plain, timeout=5)
            conn.request("GET", "/local/v1/entitlements")
            body = conn.getresponse().read()
            conn.close()
            (work / "www" / "local" / "v1").mkdir(parents=True)
            (work / "www" / "local" / "v1" / "entitlements").write_bytes(body)
            (work / "tmp").mkdir()
            nginx = subprocess.Popen(["nginx", "-c", str(nginx_conf(work, nginx_port)), "-p", str(work)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_port(nginx_port)
            results = {"agent": [], "nginx": []}
            for _ in range(args.rounds):
                results["agent"].append(run_wrk(f"http://127.0.0.1:{plain}/local/v1/entitlements",
                                                args.conns, args.seconds, agent.pid))
                results["nginx"].append(run_wrk(f"http://127.0.0.1:{nginx_port}/local/v1/entitlements",
                                                args.conns, args.seconds, nginx.pid))
            rss = next(line for line in Path(f"/proc/{agent.pid}/status").read_text().splitlines()
                       if line.startswith("VmHWM"))
        finally:
            if nginx:
                nginx.send_signal(signal.SIGQUIT)
                nginx.wait(10)
            agent.send_signal(signal.SIGINT)
            agent.wait(10)
    print(f"GET /local/v1/entitlements ({len(body)} bytes), wrk -t2 -c{args.conns} -d{args.seconds}s, "
          f"{args.rounds} round(s)")
    for name, rounds in results.items():
        for i, r in enumerate(rounds, 1):
            print(f"  {name:6} round {i}: {r['rps']:9.0f} req/s  p50 {r['p50']:.2f} ms  p99 {r['p99']:.2f} ms"
                  f"  non-2xx {r['errors']:.0f}  cpu {r['cpu_share'] * 100:.0f} % of a core, "
                  f"{r['cpu_us']:.1f} us per request")
    agent_rps = statistics.median(r["rps"] for r in results["agent"])
    nginx_rps = statistics.median(r["rps"] for r in results["nginx"])
    agent_p99 = max(r["p99"] for r in results["agent"])
    share = agent_rps / nginx_rps
    print(f"  agent/nginx: {share * 100:.0f} % of nginx's requests/s (target >= 50 %); "
          f"agent p99 {agent_p99:.2f} ms (target <= 5 ms); agent {rss}")
    return 0 if share >= 0.5 and agent_p99 <= 5.0 else 1


# ---- code checks --------------------------------------------------------------------------

def serve_online() -> int:
    """A stand-in for the online code check that answers at once; prints its port first."""
    from aiohttp import web
    import asyncio

    async def check(request: web.Request) -> web.Response:
        codes = (await request.json())["codes"]
        return web.json_response({"reqId": "bench", "reqTimestamp": "1712000000000", "codes": [
            {"cis": c, "gtin": "04600000000017", "found": True, "valid": True, "verified": True,
             "realizable": True, "utilised": True, "sellable": True} for c in codes]})

    async def main() -> None:
        app = web.Application()
        app.router.add_post("/api/v4/true-api/codes/check", check)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        print(runner.addresses[0][1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

    asyncio.run(main())
    return 0


def serve_module() -> int:
    """The fake local module in a process of its own; prints its port first."""
    from tools.sim.lmchz import FakeLmchz

    logging_off()
    with FakeLmchz() as fake:
        fake.requests.append = lambda item: 0
        print(fake.port, flush=True)
        sys.stdin.read()
    return 0


def logging_off() -> None:
    import logging
    logging.disable(logging.CRITICAL)


def spawn_server(kind: str) -> subprocess.Popen:
    proc = subprocess.Popen([sys.executable, __file__, kind], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    proc.port = int(proc.stdout.readline())
    return proc


def spawn_probe(probe: str, work: Path, extra: List[str]) -> subprocess.Popen:
    work.mkdir(parents=True, exist_ok=True)
    proc = subprocess.Popen([probe, "--dir", str(work), "--log-level", "error", *extra], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    proc.port = int(line.split(":")[-1])
    return proc


class Target:
    def __init__(self, name: str, port: int, path: str, body: bytes, expect: bytes = rb'"sellable":\s*true') -> None:
        self.name, self.port, self.path, self.body, self.expect = name, port, path, body, expect
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.latencies: List[float] = []

    def once(self) -> None:
        t0 = time.perf_counter()
        self.conn.request("POST", self.path, body=self.body, headers={"Content-Type": "application/json"})
        resp = self.conn.getresponse()
        data = resp.read()
        self.latencies.append((time.perf_counter() - t0) * 1000)
        if resp.status != 200 or not re.search(self.expect, data):
            raise AssertionError(f"{self.name}: {resp.status} {data[:200]!r}")

    def pct(self, q: float) -> float:
        s = sorted(self.latencies)
        return s[min(len(s) - 1, int(q * len(s)))]


def codes(args) -> int:
    work = Path(tempfile.mkdtemp(prefix="vorta-bench-codes-"))
    online = spawn_server("serve-online")
    module = spawn_server("serve-module")
    online_url = f"http://127.0.0.1:{online.port}"
    alone = spawn_probe(args.probe, work / "a", ["--online", online_url])
    with_module = spawn_probe(args.probe, work / "b", ["--online", online_url,
                                                         "--lmchz", f"http://127.0.0.1:{module.port}"])
    try:
        request = json.dumps({"codes": [CODE]}).encode()
        paths = [Target("direct to the online fake", online.port, "/api/v4/true-api/codes/check", request),
                 Target("agent, module off", alone.port, "/local/v1/codes-check", request),
                 Target("agent, module on", with_module.port, "/local/v1/codes-check", request),
                 Target("direct to the module fake", module.port, "/api/v2/cis/outCheck",
                        json.dumps({"cis_list": [{"cis": CODE}]}).encode(), rb'"results"')]
        for p in paths:  # warm-up: connections, threads
            for _ in range(20):
                p.once()
            p.latencies.clear()
        tick = 1.0 / args.rate
        next_at = time.perf_counter()
        for _ in range(int(args.rate * args.seconds)):
            for p in paths:
                p.once()
            next_at += tick
            delay = next_at - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
    finally:
        for proc in (alone, with_module):
            proc.send_signal(signal.SIGINT)
            proc.wait(10)
        for proc in (online, module):
            proc.stdin.close()
            proc.wait(10)
    print(f"POST codes-check, one code, {args.rate} req/s per path for {args.seconds} s, interleaved")
    for p in paths:
        print(f"  {p.name:28} p50 {p.pct(0.5):.3f} ms  p99 {p.pct(0.99):.3f} ms  ({len(p.latencies)} requests)")
    added = paths[1].pct(0.5) - paths[0].pct(0.5)
    module_extra = paths[2].pct(0.5) - paths[1].pct(0.5)
    print(f"  the agent adds {added:.3f} ms at p50 (target <= 1 ms); with the module on it adds {module_extra:.3f} ms "
          f"at p50, the module's own answer taking {paths[3].pct(0.5):.3f} ms (the veto grace is 150 ms)")
    return 0 if added <= 1.0 and module_extra < 50 else 1


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "serve-online":
        return serve_online()
    if len(sys.argv) > 1 and sys.argv[1] == "serve-module":
        return serve_module()
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="what", required=True)
    t = sub.add_parser("throughput")
    t.add_argument("--agent", default=str(ROOT / "build-run" / "vorta-egais"))
    t.add_argument("--conns", type=int, default=32)
    t.add_argument("--seconds", type=int, default=20)
    t.add_argument("--rounds", type=int, default=1)
    c = sub.add_parser("codes")
    c.add_argument("--probe", default=str(ROOT / "build-run" / "localapi_probe"))
    c.add_argument("--rate", type=int, default=200)
    c.add_argument("--seconds", type=int, default=20)
    args = p.parse_args()
    return throughput(args) if args.what == "throughput" else codes(args)


if __name__ == "__main__":
    sys.exit(main())
