"""The balance and keg routes of the local API under load, side by side in one run.

attribution: POST /local/v1/gtin-attribution under `wrk` with CONNS keep-alive connections for
    SECONDS, through localapi_probe with its stores opened on files seeded with LOTS lots (a
    product sold under three of them), and beside it the same route for a product the catalogue
    does not know (the server's own cost, no store work). Prints requests/s, p50 and p99.
    Target: p99 <= 5 ms.

pours: POST /local/v1/keg-pour-notify (one row by code, no key: every request adds litres and
    rewrites "chz_kegs.json" under the registry's lock, flushed to disk) under the same `wrk`
    load, beside the floor: one atomic write of a file of the registry's size (temporary file,
    flush, rename, flush of the directory), timed here in a loop of one writer and in CONNS
    writers at once. The handler should add little to the floor.

    python3 bench/stores/routes.py --probe build-run/localapi_probe
"""

import argparse
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path


def to_ms(text: str) -> float:
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(url: str, body: dict, conns: int, seconds: int) -> dict:
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as lua:
        lua.write('wrk.method = "POST"\n'
                  f"wrk.body = {json.dumps(json.dumps(body))}\n"
                  'wrk.headers["Content-Type"] = "application/json"\n')
    try:
        out = subprocess.run(["wrk", "-t2", f"-c{conns}", f"-d{seconds}s", "--latency", "-s", lua.name, url],
                             capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(lua.name)
    lat = {p: to_ms(v) for p, v in re.findall(r"^\s+(50|99)%\s+(\S+)", out, re.M)}
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), "p50": lat["50"],
            "p99": lat["99"], "errors": int(errors.group(1)) if errors else 0}


def atomic_write(path: Path, data: bytes) -> None:
    """What the store does for every change: temporary file, flush, rename, flush the directory."""
    tmp = str(path) + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, path)
    dfd = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def floor(work: Path, size: int, writers: int, seconds: float) -> dict:
    """Atomic writes of `size` bytes by `writers` threads, each to its own file, for `seconds`."""
    data = os.urandom(size)
    times = []
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def writer(i: int) -> None:
        path = work / f"floor-{i}.json"
        mine = []
        while time.monotonic() < end:
            t0 = time.perf_counter()
            atomic_write(path, data)
            mine.append((time.perf_counter() - t0) * 1000)
        with lock:
            times.extend(mine)

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(writers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    times.sort()
    return {"per_s": len(times) / seconds, "p50": statistics.median(times),
            "p99": times[min(len(times) - 1, int(len(times) * 0.99))]}


def seed(stores: Path, lots: int) -> None:
    stores.mkdir()
    gtins = [f"{i:014d}" for i in range(lots)]
    (stores / "chz_catalog.json").write_text(json.dumps({
        "version": "bench", "fetchedAt": "2026-12-15T00:00:00Z",
        "products": [{"productGuid": "p", "gtins": gtins[-3:], "productGroup": "beer", "mode": "SCAN",
                      "block": False}]}))
    (stores / "chz_balance.json").write_text(json.dumps({
        "schema": 2, "seq": lots, "seeded": True,
        "lots": {g: {"qty": 5, "seq": i + 1, "cloud": 5, "cloud_seen": True} for i, g in enumerate(gtins)}}))
    (stores / "chz_kegs.json").write_text(json.dumps({"schema": 1, "kegs": {
        f"K{i}": {"cis": f"K{i}", "gtin": "", "tapId": f"t{i}", "volumeL": 50, "pouredL": 0, "status": "on_tap",
                  "permissiveReqId": "", "permissiveReqTimestamp": "", "tappedAt": "2026-12-15T00:00:00Z"}
        for i in range(10)}}))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--conns", type=int, default=32)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--lots", type=int, default=1000)
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="vorta-bench-stores-"))
    stores = work / "stores"
    seed(stores, args.lots)
    probe = subprocess.Popen([args.probe, "--dir", str(work), "--stores", str(stores), "--log-level", "error"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(re.match(r"plain 127\.0\.0\.1:(\d+)", probe.stdout.readline()).group(1))
        base = f"http://127.0.0.1:{port}"
        attribution = run_wrk(base + "/local/v1/gtin-attribution", {"productGuid": "p", "qty": 7},
                              args.conns, args.seconds)
        reference = run_wrk(base + "/local/v1/gtin-attribution", {"productGuid": "unknown", "qty": 7},
                            args.conns, args.seconds)
        pours = run_wrk(base + "/local/v1/keg-pour-notify", {"rows": [{"cis": "K3", "liters": 0.5}]},
                        args.conns, args.seconds)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("GET", "/local/v1/kegs")
        conn.getresponse().read()
        conn.close()
    finally:
        probe.terminate()
        probe.wait(10)
    size = (stores / "chz_kegs.json").stat().st_size
    one = floor(work, size, 1, args.seconds / 2)
    many = floor(work, size, args.conns, args.seconds / 2)

    print(f"wrk -t2 -c{args.conns} -d{args.seconds}s against localapi_probe with its stores on disk")
    print(f"  gtin-attribution ({args.lots} lots): {attribution['rps']:8.0f} req/s  p50 {attribution['p50']:.2f} ms"
          f"  p99 {attribution['p99']:.2f} ms  non-2xx {attribution['errors']}  (target p99 <= 5 ms)")
    print(f"  the same, unknown product:      {reference['rps']:8.0f} req/s  p50 {reference['p50']:.2f} ms"
          f"  p99 {reference['p99']:.2f} ms  non-2xx {reference['errors']}")
    print(f"  keg-pour-notify (file {size} bytes): {pours['rps']:8.0f} req/s  p50 {pours['p50']:.2f} ms"
          f"  p99 {pours['p99']:.2f} ms  non-2xx {pours['errors']}")
    print(f"  floor, one atomic write of {size} bytes, 1 writer:   {one['per_s']:8.0f} writes/s  "
          f"p50 {one['p50']:.2f} ms  p99 {one['p99']:.2f} ms")
    print(f"  floor, the same with {args.conns} writers at once:  {many['per_s']:8.0f} writes/s  "
          f"p50 {many['p50']:.2f} ms  p99 {many['p99']:.2f} ms")
    print(f"  keg-pour-notify reaches {pours['rps'] / one['per_s'] * 100:.0f} % of one writer's write rate "
          "(its writes are serialised by the registry's lock)")
    ok = attribution["p99"] <= 5.0 and attribution["errors"] == 0 and pours["errors"] == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
