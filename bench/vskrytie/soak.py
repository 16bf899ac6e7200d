#!/usr/bin/python3
"""Reliability soak of bottle-opening capture: the local API route, the marking cloud client and
its push queue, against the real agent binary, the fake tunnel cloud and the fake marking API on
a port of its own. Not part of scripts/test.sh: each run takes a few minutes.

Run 1, chaos. OPENINGS openings are posted to /local/v1/vskrytie-capture at a steady rate over
PRODUCE seconds, the way a till posts them: a post that gets no answer (the agent is down) is
posted again until it gets one. Meanwhile the marking API goes down and comes back OUTAGES times
and the agent is killed with SIGKILL and started again KILLS times. Afterwards every opening that
got a success answer at the till must be in the cloud's journal with exactly the record the agent
had to build from it: 0 lost. Copies that arrived more than once are counted (allowed).

Run 2, malformed. The same chaos with MALFORMED % of the openings answered 422 by the cloud: those
must end in the dead letters as "malformed--<key>" (and nowhere in the cloud's journal), all others
must be delivered, and a restart must leave the malformed ones where they are (only "rejected--"
items return to the queue).

Usage: /usr/bin/python3 bench/vskrytie/soak.py [--openings 1000] [--produce 120] [--kills 10]
       [--outages 10] [--malformed 5] [--seed N] [--keep]
Exit code 0 when every check holds; the figures are printed either way.
"""

import argparse
import http.client
import json
import random
import socket
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

ROOT = Path(__file__).resolve().parents[2]
for p in (str(ROOT), str(ROOT / "tests" / "e2e"), str(ROOT / "bench" / "push")):
    if p not in sys.path:
        sys.path.insert(0, p)

from common import agent_binary  # noqa: E402
from harness import AgentProcess, write_agent_config  # noqa: E402
from tools.sim import FakeCloud, FakeUTM  # noqa: E402
from tools.sim.marking_cloud import VSKRYTIE, FakeMarkingCloud  # noqa: E402

INN = "7700000000"
CAPTURE = "/local/v1/vskrytie-capture"
STAMP_CHARS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"


def log(msg: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


class Failures:
    def __init__(self) -> None:
        self.items: List[str] = []

    def check(self, ok: bool, what: str) -> None:
        log(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            self.items.append(what)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Opening:
    key: str
    request: Dict
    expected: Dict           # the record the cloud must receive
    answer: Optional[Dict] = None
    status: int = 0
    posts: int = 0


@dataclass
class Setup:
    """The fakes, a working directory with the configuration, and the agent."""

    keep: bool = False
    starts: int = 0
    agent: Optional[AgentProcess] = None
    logs: List[str] = field(default_factory=list)

    def __post_init__(self) -> None:
        self.binary = agent_binary()
        self.utm = FakeUTM().start()
        self.cloud = FakeCloud().start()
        self.marking = FakeMarkingCloud().start()
        self._tmp = tempfile.TemporaryDirectory(prefix="vorta-vskrytie-soak-")
        self.dir = Path(self._tmp.name)
        self.api_port = free_port()
        self.config = write_agent_config(self.dir / "vorta-egais.yaml", self.utm, self.cloud, {
            "log_level": "info",
            "advanced": {"no_utm": True},
            "chestnyznak": {"inn": INN},
            "local_api": {"addr": f"127.0.0.1:{self.api_port}", "tls_addr": f"127.0.0.1:{free_port()}"},
            "cloud_chz": {"base_url": self.marking.url, "auth_secret": self.marking.secret},
        })

    @property
    def dead_letters(self) -> Path:
        return self.dir / "chz_push_deadletter" / "chz_push"

    def start_agent(self) -> AgentProcess:
        self.agent = AgentProcess(["run", "--config", self.config], cwd=self.dir, binary=self.binary).start()
        self.starts += 1
        return self.agent

    def kill_agent(self) -> None:
        if self.agent is not None:
            self.logs.append(self.agent.stderr)
            self.agent.kill()

    def close(self) -> None:
        if self.agent is not None:
            if self.agent.running:
                try:
                    self.agent.stop(timeout=10)
                except AssertionError:
                    pass
            self.agent.kill()
        self.marking.stop()
        self.cloud.stop()
        self.utm.stop()
        if self.keep:
            (self.dir / "agent-logs.txt").write_text("\n".join(self.logs + [self.agent.stderr if self.agent else ""]))
            print(f"working directory kept: {self.dir}")
        else:
            self._tmp.cleanup()


def make_opening(run: str, n: int, rng: random.Random, session: Dict[str, str]) -> Opening:
    key = f"SOAK-{run}-{n:05d}"
    stamp = "".join(rng.choice(STAMP_CHARS) for _ in range(68))
    request = {"exciseStamp": stamp, "printedSerial": "", "productId": f"p-{n % 17}", "ean": "4600000000011",
               "tareVolumeMl": rng.choice([500, 700, 1000]), "station": f"бар-{n % 3}", "user": "Анна",
               "openedAtUtc": f"2026-01-02T10:{n // 60 % 60:02d}:{n % 60:02d}Z", "idempotencyKey": key}
    expected = {"companyId": session["company_id"], "inn": INN, "fsrarId": session["fsrar_id"],
                "exciseStamp": stamp, "productId": request["productId"], "ean": request["ean"],
                "tareVolumeMl": request["tareVolumeMl"], "station": request["station"], "user": request["user"],
                "openedAtUtc": request["openedAtUtc"], "idempotencyKey": key}
    return Opening(key, request, expected)


def post_until_answered(port: int, o: Opening, stop: threading.Event) -> None:
    """Posts like a till: again and again until an HTTP answer comes (the agent may be down)."""
    body = json.dumps(o.request, ensure_ascii=False).encode("utf-8")
    while not stop.is_set():
        o.posts += 1
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
        try:
            conn.request("POST", CAPTURE, body, {"Content-Type": "application/json"})
            resp = conn.getresponse()
            o.status, raw = resp.status, resp.read()
            o.answer = json.loads(raw) if raw else None
            return
        except (OSError, http.client.HTTPException, ValueError):
            time.sleep(0.2)
        finally:
            conn.close()


def chaos_run(s: Setup, args, rng: random.Random, fails: Failures, run: str, malformed_pct: float) -> Dict:
    openings = [make_opening(run, n, rng, s.cloud.session) for n in range(args.openings)]
    bad = {o.key for o in openings if rng.random() * 100 < malformed_pct}
    if bad:
        s.marking.script(VSKRYTIE, 422, {"error": "malformed record"}, keys=bad)
    log(f"run {run}: {len(openings)} openings over {args.produce:g} s, {args.kills} kills, {args.outages} outages, "
        f"{len(bad)} answered 422")
    s.start_agent()
    s.agent.wait_for_log(r"localapi: слушатель запущен", timeout=20)

    stop = threading.Event()
    counts = {"kill": 0, "outage": 0}

    def produce() -> None:
        t0 = time.monotonic()
        gap = args.produce / len(openings)
        for n, o in enumerate(openings):
            delay = t0 + n * gap - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            post_until_answered(s.api_port, o, stop)

    def chaos() -> None:
        events = ["kill"] * args.kills + ["outage"] * args.outages
        rng.shuffle(events)
        gap = args.produce / (len(events) + 1)
        for ev in events:
            if stop.wait(rng.uniform(0.5 * gap, 1.5 * gap)):
                return
            if ev == "kill":
                s.kill_agent()
                time.sleep(rng.uniform(0, 1.0))
                s.start_agent()
            else:
                s.marking.go_down()
                time.sleep(rng.uniform(1.0, 5.0))
                s.marking.come_up()
            counts[ev] += 1

    t0 = time.monotonic()
    threads = [threading.Thread(target=produce, daemon=True), threading.Thread(target=chaos, daemon=True)]
    for t in threads:
        t.start()
    threads[0].join()
    threads[1].join()
    produced = time.monotonic() - t0
    if not s.marking.is_up:
        s.marking.come_up()
    if not (s.agent and s.agent.running):
        s.start_agent()

    accepted = [o for o in openings if o.status == 200 and o.answer and o.answer.get("accepted") is True]
    must_arrive = {o.key for o in accepted if o.key not in bad}
    deadline = time.monotonic() + args.settle
    while time.monotonic() < deadline and not must_arrive <= s.marking.opening_keys():
        time.sleep(0.5)
    settled = time.monotonic() - t0

    journal = {o.key: s.marking.opening(o.key) for o in openings}
    lost = sorted(k for k in must_arrive if journal[k] is None)
    wrong = sorted(o.key for o in accepted if journal[o.key] is not None and
                   (journal[o.key].json != o.expected or journal[o.key].bodies_differ))
    refused = [o for o in openings if o not in accepted]
    by_source: Dict[str, int] = {}
    for o in accepted:
        by_source[o.answer.get("source", "?")] = by_source.get(o.answer.get("source", "?"), 0) + 1
    dups = {k: d.count for k, d in journal.items() if d is not None and d.count > 1}

    fails.check(counts["kill"] == args.kills and counts["outage"] == args.outages,
                f"chaos: {counts['kill']} kills and {counts['outage']} outages done")
    fails.check(not refused, f"every opening got a success answer at the till ({len(accepted)}/{len(openings)}; "
                             f"others: {[(o.key, o.status, o.answer) for o in refused[:5]]})")
    fails.check(not lost, f"0 lost: every accepted opening is in the cloud's journal (missing {len(lost)}: {lost[:10]})")
    fails.check(not wrong, f"every delivered opening carries exactly its record (wrong: {wrong[:10]})")
    fails.check(not s.marking.violations.items(), f"no contract violations ({s.marking.violations.items()[:3]})")
    figures = {"accepted": len(accepted), "cloud": by_source.get("cloud", 0), "queue": by_source.get("queue", 0),
               "posts": sum(o.posts for o in openings), "dup_items": len(dups),
               "extra_copies": sum(n - 1 for n in dups.values()), "starts": s.starts,
               "produced_s": produced, "settled_s": settled}
    log(f"figures: {figures['accepted']} accepted ({figures['cloud']} from the cloud at once, {figures['queue']} "
        f"queued), {figures['posts']} posts by the till for {len(openings)} openings; {figures['dup_items']} openings "
        f"arrived more than once, {figures['extra_copies']} extra copies; agent started {s.starts} times; "
        f"{settled:.0f} s from the first post to the last delivery")

    if bad:
        deadline = time.monotonic() + args.settle
        want = {f"malformed--{k}.json" for k in bad}
        while time.monotonic() < deadline and not want <= {p.name for p in s.dead_letters.glob("*.json")}:
            time.sleep(0.5)
        dead = {p.name for p in s.dead_letters.glob("*.json")}
        fails.check(dead == want, f"the {len(bad)} malformed openings are in the dead letters as malformed--<key> "
                                  f"(found {len(dead)}; missing {sorted(want - dead)[:5]}; others {sorted(dead - want)[:5]})")
        fails.check(not (bad & s.marking.opening_keys()), "no malformed opening is in the cloud's journal")
        s.agent.stop()
        proc = s.start_agent()
        try:
            proc.wait_for_log(rf"info  chzcloud: dead-letter обработан при старте  requeued=0 "
                              rf"malformed_retained={len(bad)} unreadable=0$", timeout=20)
            ok = True
        except (AssertionError, TimeoutError):
            ok = False
        fails.check(ok, f"after a restart the {len(bad)} malformed openings stay in the dead letters")
        queue = s.dir / "chz_push_queue" / "chz_push"
        fails.check({p.name for p in s.dead_letters.glob("*.json")} == want and not list(queue.glob("*.json")),
                    "dead letters unchanged, queue empty")
    return figures


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--openings", type=int, default=1000)
    ap.add_argument("--produce", type=float, default=120.0, help="seconds over which the openings are posted")
    ap.add_argument("--kills", type=int, default=10)
    ap.add_argument("--outages", type=int, default=10)
    ap.add_argument("--malformed", type=float, default=5.0, help="percent of openings answered 422 in run 2")
    ap.add_argument("--settle", type=float, default=120.0, help="seconds allowed for delivery afterwards")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the working directories and agent logs")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    log(f"seed {seed}")
    rng = random.Random(seed)
    fails = Failures()
    for run, pct in (("A", 0.0), ("B", args.malformed)):
        s = Setup(keep=args.keep)
        try:
            chaos_run(s, args, rng, fails, run, pct)
        finally:
            s.close()
    log(f"{len(fails.items)} failed checks" + (": " + "; ".join(fails.items) if fails.items else ""))
    return 1 if fails.items else 0


if __name__ == "__main__":
    sys.exit(main())
