"""RPC through the tunnel against the direct path, in one run.

The simulator's UTM (its own process) holds DOCS outgoing documents of SIZE bytes. One generator
in this process sends COUNT "GET /opt/out/{type}/{id}" requests with INFLIGHT in flight:
  - direct: HTTP/1.1 keep-alive straight to the UTM (aiohttp, INFLIGHT connections);
  - tunnel: "rpc" frames from the simulator's cloud through a running `vorta-egais run` to the
    same UTM, each answer matched by id.
First SERIAL requests go one at a time on each path (the latency the tunnel itself adds, with no
queueing), then the loaded phases. Every answer is checked (status 200 and the document's
bytes). Prints throughput and p50/p99 latency of each phase, the tunnel's added p50, the CPU
share of each process during each phase (so a saturated generator or UTM shows up) and the
agent's memory after the load.

    python3 bench/rpc/bench_rpc.py --agent build-run/vorta-egais [--count 2000] [--inflight 32]
        [--size 10240] [--docs 100] [--rounds 1] [--serial 300] [--curl] [--only direct|tunnel]
        [--env NAME=VALUE] [--baseline OTHER-BINARY]

Targets: at 32 in flight the tunnel keeps at least 80 % of the direct throughput (same
generator); one at a time it adds at most 0.3 ms at p50; the agent spends at most 0.15 ms of CPU
per RPC. --baseline runs the same measurement against another build first, in the same run.
"""

import argparse
import asyncio
import base64
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Tuple

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

DOC_TYPE = "WayBill_v4"


def doc_body(n: int, size: int) -> bytes:
    head = f'<?xml version="1.0" encoding="UTF-8"?><WayBill_v4 id="{n}">'.encode()
    tail = b"</WayBill_v4>"
    return head + b"x" * (size - len(head) - len(tail)) + tail


# ---- the UTM process ----------------------------------------------------------------------

def serve_utm(docs: int, size: int) -> int:
    """Runs the simulator's UTM until standard input closes; prints its port first."""
    from tools.sim import Answer, FakeUTM
    from tools.sim.listing import opt_out_listing

    with FakeUTM() as utm:
        for n in range(docs):
            utm.put_doc(DOC_TYPE, f"doc-{n}", doc_body(n, size))
        # The listing stays empty, so the agent's scraper leaves the documents alone and only the
        # benchmark's requests fetch them.
        utm.set_answer("GET", "/opt/out", Answer(200, opt_out_listing([]), {"Content-Type": "application/xml"}))
        utm.requests.append = lambda item: 0  # keep no record of 10,000s of requests
        print(utm.port, flush=True)
        sys.stdin.read()
    return 0


# ---- measurement helpers ------------------------------------------------------------------

def cpu_of(pid: int) -> float:
    text = Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Phase:
    def __init__(self, name: str, pids: Dict[str, int]) -> None:
        self.name = name
        self.pids = pids
        self.latencies: List[float] = []
        self.errors = 0

    async def run(self, count: int, inflight: int, one) -> None:
        cpu0 = {k: cpu_of(p) for k, p in self.pids.items()}
        t0 = time.perf_counter()
        queue = iter(range(count))

        async def worker() -> None:
            for n in queue:
                start = time.perf_counter()
                ok = await one(n)
                self.latencies.append(time.perf_counter() - start)
                if not ok:
                    self.errors += 1

        await asyncio.gather(*(worker() for _ in range(inflight)))
        self.wall = time.perf_counter() - t0
        self.cpu = {k: cpu_of(p) - cpu0[k] for k, p in self.pids.items()}

    def figures(self) -> Tuple[float, float, float]:
        lat = sorted(self.latencies)
        p50 = statistics.median(lat)
        p99 = lat[min(len(lat) - 1, int(round(0.99 * len(lat))) - 1)]
        return len(lat) / self.wall, p50 * 1000, p99 * 1000

    def report(self) -> str:
        rps, p50, p99 = self.figures()
        cpu = "  ".join(f"{k} {v / self.wall * 100:5.1f}%" for k, v in self.cpu.items())
        return (f"{self.name:7s} {len(self.latencies)} req  {rps:8.0f} req/s  p50 {p50:6.2f} ms  "
                f"p99 {p99:6.2f} ms  errors {self.errors}   cpu: {cpu}")


# ---- the generator ------------------------------------------------------------------------

class CurlPhase(Phase):
    """The direct path driven by `curl --parallel` (one process, libcurl's multi interface)."""

    def run_curl(self, utm_url: str, count: int, inflight: int, docs: int, size: int, work: Path) -> None:
        urls = work / "curl-urls.txt"
        urls.write_text("".join(f'url = "{utm_url}/opt/out/{DOC_TYPE}/doc-{n % docs}"\noutput = "/dev/null"\n'
                                for n in range(count)))
        cpu0 = {k: cpu_of(p) for k, p in self.pids.items()}
        t0 = time.perf_counter()
        done = subprocess.run(["curl", "-s", "--parallel", "--parallel-immediate", "--parallel-max", str(inflight),
                               "-w", "%{http_code} %{size_download} %{time_total}\n", "-K", str(urls)],
                              capture_output=True, text=True, check=False)
        self.wall = time.perf_counter() - t0
        self.cpu = {k: cpu_of(p) - cpu0[k] for k, p in self.pids.items()}
        for line in done.stdout.splitlines():
            status, got, took = line.split()
            self.latencies.append(float(took))
            if status != "200" or int(got) != size:
                self.errors += 1
        self.errors += count - len(self.latencies)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--agent", default=str(ROOT / "build-run" / "vorta-egais"))
    p.add_argument("--count", type=int, default=2000)
    p.add_argument("--inflight", type=int, default=32)
    p.add_argument("--size", type=int, default=10240)
    p.add_argument("--docs", type=int, default=100)
    p.add_argument("--rounds", type=int, default=1, help="direct and tunnel phases, alternating")
    p.add_argument("--serial", type=int, default=300,
                   help="also this many requests one at a time on each path: latency without queueing")
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                   help="extra environment for the agent (e.g. MALLOC_ARENA_MAX=2)")
    p.add_argument("--curl", action="store_true",
                   help="also a direct phase driven by the curl command line (--parallel): a generator "
                        "much lighter than this Python one, to see whether the generator limits the "
                        "direct figures")
    p.add_argument("--only", choices=("direct", "tunnel"), help="run one path only (for profiling)")
    p.add_argument("--baseline", help="another agent binary, measured the same way first")
    p.add_argument("--serve-utm", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.serve_utm:
        return serve_utm(args.docs, args.size)

    utm_proc = subprocess.Popen([sys.executable, __file__, "--serve-utm", "--docs", str(args.docs),
                                 "--size", str(args.size)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    utm_port = int(utm_proc.stdout.readline())
    utm_url = f"http://127.0.0.1:{utm_port}"
    try:
        codes = []
        for agent in ([args.baseline] if args.baseline else []) + [args.agent]:
            print(f"== {agent}")
            codes.append(asyncio_main(args, agent, utm_proc, utm_url))
            sys.stdout.flush()
        return codes[-1]
    finally:
        utm_proc.stdin.close()
        utm_proc.wait(10)


def asyncio_main(args, agent_bin: str, utm_proc, utm_url: str) -> int:
    import aiohttp

    from tools.sim import FakeCloud, agent_config, write_config
    from tools.sim.agentconfig import free_local_api

    bodies = {f"doc-{n}": doc_body(n, args.size) for n in range(args.docs)}
    pending: Dict[str, asyncio.Future] = {}

    class BenchCloud(FakeCloud):
        """The simulator's cloud; answers to the benchmark's requests go to their waiters
        without the full record and contract check of every frame."""

        async def _on_message(self, conn, payload, binary):
            try:
                data = json.loads(payload)
            except ValueError:
                data = None
            if isinstance(data, dict) and data.get("type") in ("rpc_reply", "error"):
                fut = pending.pop(data.get("id"), None)
                if fut is not None:
                    fut.set_result(data)
                    return
            await super()._on_message(conn, payload, binary)

    work = Path(tempfile.mkdtemp(prefix="vorta-bench-rpc-"))
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.pop("EGAIS_SERVICE_URL", None)
    env.update(item.partition("=")[::2] for item in args.env)
    with BenchCloud() as cloud:
        cfg = agent_config(utm_url, cloud.session, cloud.control_url, cloud.pool(), log_level="warn")
        cfg["local_api"] = free_local_api()
        cfg_path = write_config(work / "vorta-egais.yaml", cfg)
        agent = subprocess.Popen([agent_bin, "run", "--config", str(cfg_path)], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=open(work / "agent.log", "wb"))
        try:
            conn = cloud.wait_connected(timeout=15)
            pids = {"generator+cloud": os.getpid(), "agent": agent.pid, "utm": utm_proc.pid}
            phases = cloud._lt.run(bench(args, conn, pending, bodies, utm_url, pids, aiohttp), timeout=None)
            if args.curl:
                ph = CurlPhase("curl", {"agent": agent.pid, "utm": utm_proc.pid})
                ph.run_curl(utm_url, args.count, args.inflight, args.docs, args.size, work)
                phases.append(ph)
            memory = {k: v for k, v in (line.split(":", 1) for line in
                                       Path(f"/proc/{agent.pid}/status").read_text().splitlines())
                      if k in ("VmHWM", "VmRSS", "Threads")}
        finally:
            agent.send_signal(signal.SIGINT)
            code = agent.wait(10)

    print(f"{args.count} x GET /opt/out/{DOC_TYPE}/{{id}}, {args.size} B documents, {args.inflight} in flight, "
          f"{os.cpu_count()} cores")
    for ph in phases:
        print(ph.report())
    print("agent after the load: " + ", ".join(f"{k} {v.strip()}" for k, v in memory.items()))
    direct = [ph for ph in phases if ph.name == "direct"]
    tunnel = [ph for ph in phases if ph.name == "tunnel"]
    if not direct or not tunnel:
        return 0
    d_rps = statistics.median(ph.figures()[0] for ph in direct)
    t_rps = statistics.median(ph.figures()[0] for ph in tunnel)
    d_p50 = statistics.median(ph.figures()[1] for ph in direct)
    t_p50 = statistics.median(ph.figures()[1] for ph in tunnel)
    added = t_p50 - d_p50
    share = t_rps / d_rps
    serial = {ph.name: ph.figures()[1] for ph in phases if ph.name.endswith("1")}
    serial_added = serial["tunnel1"] - serial["direct1"] if serial else 0.0
    cpu_ms = statistics.median(ph.cpu["agent"] / len(ph.latencies) * 1000 for ph in tunnel)
    if serial:
        print(f"one at a time: tunnel adds {serial_added:.2f} ms at p50 (target <= 0.3 ms)")
    print(f"{args.inflight} in flight: tunnel adds {added:.2f} ms at p50; keeps {share * 100:.0f} % "
          f"of the direct throughput (target >= 80 %); agent CPU {cpu_ms:.3f} ms per RPC (target <= 0.15 ms); "
          f"agent exit code {code}")
    errors = sum(ph.errors for ph in phases)
    ok = serial_added <= 0.3 and share >= 0.8 and cpu_ms <= 0.15 and errors == 0 and code == 0
    print("OK: within the targets" if ok else "MISSED: outside a target (see above)")
    return 0 if ok else 1


async def bench(args, conn, pending, bodies, utm_url, pids, aiohttp):
    ws = conn._ws
    loop = asyncio.get_running_loop()
    seq = iter(range(10**9))

    async def via_tunnel(n: int) -> bool:
        doc_id = f"doc-{n % args.docs}"
        rpc_id = f"b-{next(seq)}"
        fut = loop.create_future()
        pending[rpc_id] = fut
        await ws.send_str(json.dumps({"type": "rpc", "id": rpc_id, "service": "utm", "method": "GET",
                                      "path": f"/opt/out/{DOC_TYPE}/{doc_id}"}))
        data = await fut
        return (data.get("type") == "rpc_reply" and data.get("status") == 200
                and base64.b64decode(data.get("body_b64", "")) == bodies[doc_id])

    connector = aiohttp.TCPConnector(limit=args.inflight, force_close=False)
    async with aiohttp.ClientSession(connector=connector) as session:
        async def direct(n: int) -> bool:
            doc_id = f"doc-{n % args.docs}"
            async with session.get(f"{utm_url}/opt/out/{DOC_TYPE}/{doc_id}") as resp:
                body = await resp.read()
                return resp.status == 200 and body == bodies[doc_id]

        # Warm-up: connections open, code paths hot.
        for one in (direct, via_tunnel):
            await Phase("warmup", {}).run(min(200, args.count), args.inflight, one)
        phases = []
        if args.serial:
            for name, one in (("direct1", direct), ("tunnel1", via_tunnel)):
                ph = Phase(name, pids)
                await ph.run(args.serial, 1, one)
                phases.append(ph)
        for _ in range(args.rounds):
            for name, one in (("direct", direct), ("tunnel", via_tunnel)):
                if args.only and name != args.only:
                    continue
                ph = Phase(name, pids)
                await ph.run(args.count, args.inflight, one)
                phases.append(ph)
        return phases


if __name__ == "__main__":
    sys.exit(main())
