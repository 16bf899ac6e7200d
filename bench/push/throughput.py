#!/usr/bin/python3
"""Throughput of the outgoing-document path: COUNT documents of SIZE bytes wait in the UTM when
the agent starts; the cloud acknowledges every push at once. Reports documents per second from
the agent's first listing (GET /opt/out at the UTM) to the last acknowledgement sent by the
cloud, and the agent's peak resident memory (VmHWM of /proc/<pid>/status).

Usage: /usr/bin/python3 bench/push/throughput.py [--count 1000] [--size 10240] [--runs 1]
A Release build of the agent gives the representative figures (VORTA_EGAIS_BIN=...).
"""

import argparse
import random
import sys
import threading
import time

from common import Setup, make_body, peak_rss_kib


def one_run(count: int, size: int, seed: int) -> dict:
    s = Setup()
    try:
        s.cloud.auto_ack = True  # acknowledged by the cloud's own loop, as soon as it reads the push
        rng = random.Random(seed)
        for n in range(count):
            s.utm.put_doc("WayBill_v4", f"TP-{n:05d}", make_body(f"TP-{n:05d}", size, rng))

        first_listing = {}

        def watch_listing() -> None:
            s.utm.wait_request("GET", "/opt/out", timeout=60)
            first_listing["at"] = time.monotonic()

        watcher = threading.Thread(target=watch_listing, daemon=True)
        watcher.start()
        t_start = time.monotonic()
        agent = s.start_agent()

        acked = set()
        last_ack_at = None
        seen = 0
        deadline = time.monotonic() + 600
        while len(acked) < count and time.monotonic() < deadline:
            try:
                s.cloud.sent.wait_for(lambda f: f.type == "doc_ack", since=seen, timeout=5)
            except TimeoutError:
                continue
            items = s.cloud.sent.items(seen)
            seen += len(items)
            for f in items:
                if f.type == "doc_ack":
                    for d in f.data["docs"]:
                        acked.add(d["doc_id"])
                    last_ack_at = time.monotonic()
        rss = peak_rss_kib(agent.pid)
        watcher.join(1)
        pushes = sum(1 for f in s.cloud.frames.items() if f.type == "doc_push")
        start = first_listing.get("at", t_start)
        took = (last_ack_at or time.monotonic()) - start
        return {"acked": len(acked), "pushes": pushes, "seconds": took, "rate": len(acked) / took if took > 0 else 0,
                "rss_kib": rss, "startup": start - t_start}
    finally:
        s.close()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--size", type=int, default=10240)
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args()
    ok = True
    for run in range(args.runs):
        r = one_run(args.count, args.size, seed=run)
        ok = ok and r["acked"] == args.count
        print(f"run {run + 1}: {r['acked']}/{args.count} documents of {args.size} B acknowledged "
              f"({r['pushes']} pushes) in {r['seconds']:.2f} s from the first listing: "
              f"{r['rate']:.0f} documents/s; agent peak RSS (VmHWM) "
              f"{'?' if r['rss_kib'] is None else format(r['rss_kib'] / 1024, '.1f')} MiB; "
              f"first listing {r['startup']:.2f} s after start", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
