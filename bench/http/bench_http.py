"""The outbound HTTP client against libcurl, in one run.

The simulator's UTM (its own process, as in bench/rpc) holds DOCS documents of SIZE bytes. Each
round fetches COUNT of them one after another over one kept-alive connection:
  - client: `bench_http`, the agent's net::HttpClient in a small program of its own;
  - curl:   the curl command line with the same URLs in one invocation (libcurl reuses the
            connection too), the reference for what libcurl costs on this machine.
Every answer is checked (status 200, SIZE bytes). Prints, per round and path, requests per
second and the CPU time per request of the client process (user + system from wait4, start-up
included) and of the UTM process, so a saturated fake shows up.

    python3 bench/http/bench_http.py --bench build-bench/bench/http/bench_http [--count 2000]
        [--size 10240] [--docs 100] [--rounds 3]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from bench.rpc.bench_rpc import DOC_TYPE, cpu_of  # noqa: E402


class RusagePopen(subprocess.Popen):
    """Popen that keeps the resource usage of the child when it is reaped."""

    rusage = None

    def _try_wait(self, wait_flags):
        pid, sts, self.rusage = os.wait4(self.pid, wait_flags)
        return pid, sts


def run_timed(cmd, pids):
    """Runs cmd to its end; gives (wall seconds, its CPU seconds, CPU seconds of each pid, stdout)."""
    cpu0 = {k: cpu_of(p) for k, p in pids.items()}
    t0 = time.perf_counter()
    proc = RusagePopen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    wall = time.perf_counter() - t0
    others = {k: cpu_of(p) - cpu0[k] for k, p in pids.items()}
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed ({proc.returncode}): {err.decode(errors='replace')}")
    return wall, proc.rusage.ru_utime + proc.rusage.ru_stime, others, out.decode()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bench", default=str(ROOT / "build-bench" / "bench" / "http" / "bench_http"))
    p.add_argument("--count", type=int, default=2000)
    p.add_argument("--size", type=int, default=10240)
    p.add_argument("--docs", type=int, default=100)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--no-curl", action="store_true", help="only the agent's client")
    p.add_argument("--compare", action="append", default=[], metavar="NAME=PATH",
                   help="also another build of bench_http (e.g. one from before a change), as NAME")
    args = p.parse_args()

    utm_proc = subprocess.Popen([sys.executable, str(ROOT / "bench" / "rpc" / "bench_rpc.py"), "--serve-utm",
                                 "--docs", str(args.docs), "--size", str(args.size)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    utm_url = f"http://127.0.0.1:{int(utm_proc.stdout.readline())}"
    urls = [f"{utm_url}/opt/out/{DOC_TYPE}/doc-{n % args.docs}" for n in range(args.docs)]
    work = Path(tempfile.mkdtemp(prefix="vorta-bench-http-"))
    curl_cfg = work / "curl.cfg"
    curl_cfg.write_text("".join(f'url = "{urls[n % len(urls)]}"\noutput = "/dev/null"\n' for n in range(args.count)))
    pids = {"utm": utm_proc.pid}
    paths = {"client": [args.bench, "-count", str(args.count), "-size", str(args.size), *urls]}
    for item in args.compare:
        name, _, path = item.partition("=")
        paths[name] = [path, *paths["client"][1:]]
    if not args.no_curl:
        paths["curl"] = ["curl", "-sS", "--fail", "-w", "%{http_code} %{size_download}\\n", "-K", str(curl_cfg)]

    print(f"{args.count} sequential GETs of {args.size} bytes from the simulator's UTM, keep-alive; "
          f"{args.rounds} round(s)")
    totals = {name: [] for name in paths}
    try:
        for rnd in range(1, args.rounds + 1):
            for name, cmd in paths.items():
                wall, cpu, others, out = run_timed(cmd, pids)
                if name == "curl":
                    bad = [l for l in out.splitlines() if l != f"200 {args.size}"]
                    if bad or len(out.splitlines()) != args.count:
                        raise SystemExit(f"curl: {len(bad)} bad answers")
                rps = args.count / wall
                us = cpu * 1e6 / args.count
                totals[name].append((rps, us))
                print(f"round {rnd}  {name:8s}  {rps:7.0f} req/s  cpu {us:6.1f} us/req  "
                      f"(utm cpu {others['utm'] / wall * 100:5.1f} %)")
    finally:
        utm_proc.stdin.close()
        utm_proc.wait(10)
    print("median")
    for name, rows in totals.items():
        rps = sorted(r for r, _ in rows)[len(rows) // 2]
        us = sorted(u for _, u in rows)[len(rows) // 2]
        print(f"  {name:8s}  {rps:7.0f} req/s  cpu {us:6.1f} us/req")
    return 0


if __name__ == "__main__":
    sys.exit(main())
