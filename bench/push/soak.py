#!/usr/bin/python3
"""Reliability soak of the outgoing-document path (scraper, cache, pusher, acknowledgements).

Not part of scripts/test.sh: it runs for several minutes. Three phases, each against the real
agent binary, the fake UTM and the fake cloud:

1. Chaos. DOCS documents (sizes log-uniform between MIN_SIZE and MAX_SIZE bytes) appear in the
   UTM over PRODUCE seconds while the agent is killed with SIGKILL at random moments (at least
   KILLS times, restarted each time) and the cloud cuts the tunnel at random moments (at least
   DROPS times). The cloud acknowledges every push, asking for deletion from the UTM for every
   other document. At the end every document must have reached the cloud at least once with its
   exact body, and every document acknowledged with delete_from_utm must be gone from the UTM.
   Duplicate pushes are counted and reported (they are expected after kills and cuts).
2. One document that the cloud never acknowledges does not hold up the others.
3. A UTM that answers the listing with garbage, an empty body, 500, nothing at all (hangs) or
   refuses connections leaves the published list (health pings) and the cache unchanged.

Usage: /usr/bin/python3 bench/push/soak.py [--docs 1000] [--kills 20] [--drops 20] [--seed N]
Exit code 0 when every check holds; the figures are printed either way.
"""

import argparse
import hashlib
import math
import random
import sys
import threading
import time

from common import CloudSide, Setup, make_body, wait_until
from tools.sim import Answer

TYPES = ["WayBill_v4", "TTNHISTORYF2REG", "FORM2REGINFO", "ReplyRests_v2", "Ticket"]


def log(msg: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


class Failures:
    def __init__(self) -> None:
        self.items = []

    def check(self, ok: bool, what: str) -> None:
        log(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            self.items.append(what)


def phase_chaos(s: Setup, args, rng: random.Random, fails: Failures) -> None:
    log(f"phase 1: {args.docs} documents over {args.produce:g} s, >= {args.kills} kills, >= {args.drops} cuts")
    docs = {}  # doc_id -> (type, sha256, size)
    wants_delete = lambda doc_id: int(doc_id.split("-")[1]) % 2 == 0  # noqa: E731
    side = CloudSide(s.cloud, wants_delete=wants_delete)
    s.start_agent()

    lo, hi = math.log(args.min_size), math.log(args.max_size)
    times = sorted(rng.uniform(0, args.produce) for _ in range(args.docs))
    stop = threading.Event()

    def produce() -> None:
        t0 = time.monotonic()
        for n, at in enumerate(times):
            delay = t0 + at - time.monotonic()
            if delay > 0 and stop.wait(delay):
                return
            doc_id = f"SOAK-{n:05d}"
            size = int(math.exp(rng.uniform(lo, hi)))
            body = make_body(doc_id, size, rng)
            doc_type = TYPES[n % len(TYPES)]
            docs[doc_id] = (doc_type, hashlib.sha256(body).hexdigest(), len(body))
            s.utm.put_doc(doc_type, doc_id, body)

    events = ["kill"] * args.kills + ["drop"] * args.drops
    rng.shuffle(events)
    counts = {"kill": 0, "drop": 0}

    def chaos() -> None:
        gap = args.produce / (len(events) + 1)
        for ev in events:
            if stop.wait(rng.uniform(0.3 * gap, 1.7 * gap)):
                return
            if ev == "kill":
                s.kill_agent()
                time.sleep(rng.uniform(0, 0.5))
                s.start_agent()
                counts["kill"] += 1
            else:
                # Wait for a connection to cut, so that every planned cut happens.
                try:
                    conn = s.cloud.wait_connected(timeout=15, after=0)
                    s.cloud.drop(conn=s.cloud.current())
                    counts["drop"] += 1
                except Exception as e:  # no connection came up within the wait
                    log(f"cut skipped: {e}")

    t0 = time.monotonic()
    threads = [threading.Thread(target=produce, daemon=True), threading.Thread(target=chaos, daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    log(f"produced {len(docs)} documents; {counts['kill']} kills, {counts['drop']} cuts in "
        f"{time.monotonic() - t0:.0f} s; waiting for delivery")
    if not (s.agent and s.agent.running):
        s.start_agent()

    # Settled: everything acknowledged and every requested deletion done. A deletion that can
    # no longer happen must not hold the run for the whole allowance: once everything is
    # acknowledged, 60 s without progress ends the wait.
    def outstanding() -> int:
        acked = side.acked_ids()
        return (len(set(docs) - acked)
                + sum(1 for d in docs if wants_delete(d) and s.utm.doc(docs[d][0], d) is not None))

    deadline = time.monotonic() + args.settle
    last, last_change = None, time.monotonic()
    while time.monotonic() < deadline:
        left = outstanding()
        if left == 0:
            break
        if left != last:
            last, last_change = left, time.monotonic()
        elif set(docs) <= side.acked_ids() and time.monotonic() - last_change > 60:
            break
        time.sleep(0.2)
    settled_ok = outstanding() == 0
    took = time.monotonic() - t0
    side.stop()

    pushed = side.pushed_ids()
    acked = side.acked_ids()
    missing = sorted(set(docs) - pushed)
    fails.check(counts["kill"] >= args.kills and counts["drop"] >= args.drops,
                f"chaos: {counts['kill']} kills and {counts['drop']} cuts done")
    fails.check(not missing, f"every document reached the cloud at least once "
                             f"({len(pushed & set(docs))}/{len(docs)}; missing: {missing[:10]})")
    fails.check(set(docs) <= acked, f"every document acknowledged ({len(acked & set(docs))}/{len(docs)})")
    wrong = sorted({p.doc_id for p in side.pushes if p.doc_id in docs and p.digest != docs[p.doc_id][1]})
    fails.check(not wrong, f"every push carried the exact body (wrong: {wrong[:10]})")
    left = sorted(d for d in side.acked_with_delete if d in docs and s.utm.doc(docs[d][0], d) is not None)
    fails.check(not left, f"documents acknowledged with delete_from_utm are gone from the UTM "
                          f"({len(side.acked_with_delete)} asked; still there: {left[:10]})")
    kept = [d for d in docs if not wants_delete(d)]
    fails.check(all(s.utm.doc(docs[d][0], d) is not None for d in kept),
                "documents acknowledged without delete_from_utm are still in the UTM")
    fails.check(settled_ok, f"settled within {args.settle:g} s")

    per_doc = {}
    for p in side.pushes:
        per_doc[p.doc_id] = per_doc.get(p.doc_id, 0) + 1
    dups = {d: n for d, n in per_doc.items() if n > 1}
    total_bytes = sum(v[2] for v in docs.values())
    log(f"figures: {len(side.pushes)} pushes for {len(docs)} documents ({total_bytes / 2**20:.1f} MiB); "
        f"{len(dups)} documents pushed more than once, {sum(dups.values()) - len(dups)} extra pushes "
        f"(most: {max(dups.values()) if dups else 1}); agent started {s.starts} times; "
        f"{took:.0f} s from the first document to the last acknowledgement")


def phase_never_acked(s: Setup, args, fails: Failures) -> None:
    log("phase 2: one document the cloud never acknowledges")
    side = CloudSide(s.cloud, never_ack={"NEVER-1"})
    mark = s.agent.mark()
    s.utm.put_doc("WayBill_v4", "NEVER-1", b"<never/>")
    s.agent.wait_for_log(r"документ сохранён в кэш  doc_type=WayBill_v4 doc_id=NEVER-1", timeout=20, since=mark)
    time.sleep(1.1)  # the others are younger by at least one fetch-time second
    others = [f"AFTER-{n}" for n in range(50)]
    t0 = time.monotonic()
    for doc_id in others:
        s.utm.put_doc("Ticket", doc_id, f"<t id='{doc_id}'/>")
    ok = wait_until(lambda: set(others) <= side.acked_ids(), args.ack_wait + 60)
    took = time.monotonic() - t0
    fails.check(ok, f"the 50 other documents were delivered ({len(set(others) & side.acked_ids())}/50) "
                    f"in {took:.1f} s while NEVER-1 stayed unacknowledged")
    try:
        s.agent.wait_for_log(r"warn  docqueue: ack timeout, backing off  doc_type=WayBill_v4 doc_id=NEVER-1 backoff=5s",
                             timeout=5, since=mark)
        fails.check(True, "NEVER-1 was parked after its acknowledgement wait (backoff=5s)")
    except (AssertionError, TimeoutError) as e:
        fails.check(False, f"NEVER-1 parked: {e}")
    side.stop()


def phase_bad_listing(s: Setup, args, fails: Failures) -> None:
    log("phase 3: the UTM answers the listing badly")
    wait_until(lambda: s.latest_health() is not None, 10)
    time.sleep(2.5)  # a few passes and pings over the settled state
    before_health = s.latest_health()
    before_list = before_health.get("opt_out")
    before_cache = s.cache_snapshot()
    tombstones = sum(1 for k in before_cache if k.endswith(".done"))
    log(f"published: {len(before_list or [])} entries; cache: {len(before_cache)} files ({tombstones} tombstones)")
    cases = [
        ("garbage", lambda: s.utm.set_answer("GET", "/opt/out", Answer(200, b"\x00garbage<<<", {}))),
        ("empty body", lambda: s.utm.set_answer("GET", "/opt/out", Answer(200, b"", {}))),
        ("status 500", lambda: s.utm.set_answer("GET", "/opt/out", Answer(500, b"Internal error", {}))),
        ("broken after the first entry", lambda: s.utm.set_answer(
            "GET", "/opt/out", Answer(200, b"<A><url>/opt/out/Ticket/AFTER-0</url><ver>2</vr></A>", {}))),
        ("no answer", lambda: s.utm.set_answer("GET", "/opt/out", Answer(hang=True))),
        ("refused", s.utm.go_down),
    ]
    for name, apply in cases:
        apply()
        mark = len(s.cloud.frames)
        time.sleep(3.5)  # three scrape intervals and pings
        pings = [f.data["health"] for f in s.cloud.frames.items(mark) if f.type == "ping"]
        same_list = bool(pings) and all(p.get("opt_out") == before_list for p in pings)
        fails.check(same_list, f"{name}: {len(pings)} pings, published list unchanged")
        fails.check(s.cache_snapshot() == before_cache, f"{name}: cache unchanged")
        if name == "refused":
            s.utm.come_up()
        s.utm.set_answer("GET", "/opt/out", None)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--docs", type=int, default=1000)
    ap.add_argument("--kills", type=int, default=20)
    ap.add_argument("--drops", type=int, default=20)
    ap.add_argument("--produce", type=float, default=120.0, help="seconds over which documents appear")
    ap.add_argument("--min-size", type=int, default=1024)
    ap.add_argument("--max-size", type=int, default=1 << 20)
    ap.add_argument("--settle", type=float, default=900.0, help="seconds allowed for delivery after the chaos")
    ap.add_argument("--ack-wait", type=float, default=30.0, help="the agent's acknowledgement wait")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the working directory")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    log(f"seed {seed}")
    rng = random.Random(seed)
    fails = Failures()
    s = Setup(keep=args.keep)
    try:
        phase_chaos(s, args, rng, fails)
        phase_never_acked(s, args, fails)
        phase_bad_listing(s, args, fails)
    finally:
        s.close()
    log(f"{len(fails.items)} failed checks" + (": " + "; ".join(fails.items) if fails.items else ""))
    return 1 if fails.items else 0


if __name__ == "__main__":
    sys.exit(main())
