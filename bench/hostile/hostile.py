"""The agent under hostile load, measured: each case starts `vorta-egais run` against the
simulator's UTM and cloud, does what an attacker or an unlucky shop would do, and prints the
figures. Give --baseline BINARY to run the same case against another build beside it.

    python3 bench/hostile/hostile.py --agent build-run/vorta-egais CASE [--baseline OLD] [--task-limit N]

Cases:
  flood     5,000 RPCs held by a UTM that answers after 10 s: peak threads and RSS, how every
            RPC was answered (served or "agent_busy") and how late, the longest gap between
            pings. --task-limit N runs the agent in a pids cgroup (root only).
  bigframe  one RPC with a 61 MiB body, then 8 of them at once: peak RSS, RSS afterwards.
  stalled   the cloud stops reading while a 45 MiB answer is written: how long until the session
            ends and a new connection carries pings.
  notfound  5,000 listed documents that all answer 404, for 25 s: warning lines logged.
  oversize  a listed 100 MiB document, for 32 s: how often it was fetched, peak RSS.
"""

import argparse
import base64
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from collections import Counter
from pathlib import Path
from typing import Dict, List, Optional

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tools.sim import Answer, FakeCloud, FakeUTM, agent_config, write_config  # noqa: E402


def status_of(pid: int) -> Dict[str, int]:
    out = {}
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS", "Threads"):
                out[key] = int(value.split()[0])
    except OSError:
        pass
    return out


def fds_of(pid: int) -> int:
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


class Sampler:
    """Samples the agent's threads, descriptors and RSS every 50 ms in the background."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.peak = Counter()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            st = status_of(self.pid)
            if not st:
                return
            st["fds"] = fds_of(self.pid)
            for k, v in st.items():
                self.peak[k] = max(self.peak[k], v)
            time.sleep(0.05)

    def stop(self) -> Counter:
        self._stop.set()
        self._thread.join(2)
        return self.peak


class TimedCloud(FakeCloud):
    """The simulator's cloud, noting when each frame arrived."""

    def __init__(self) -> None:
        super().__init__()
        self.arrivals: List[tuple] = []  # (monotonic time, frame data)

    async def _on_message(self, conn, payload, binary):
        try:
            data = json.loads(payload)
        except ValueError:
            data = None
        self.arrivals.append((time.monotonic(), data))
        if isinstance(data, dict) and data.get("type") in ("rpc_reply", "error", "ping"):
            if data.get("type") == "ping" and self.answer_pings:
                await self._send(conn, '{"type":"pong"}')
            return  # no contract check of thousands of answers
        await super()._on_message(conn, payload, binary)


class Agent:
    def __init__(self, binary: str, utm: FakeUTM, cloud: FakeCloud, work: Path, task_limit: Optional[int],
                 **advanced) -> None:
        cfg = agent_config(utm.url, cloud.session, cloud.control_url, cloud.pool(), log_level="info")
        cfg["advanced"].update(advanced)
        self.log_path = work / f"agent-{uuid.uuid4().hex[:6]}.log"
        path = write_config(work / "vorta-egais.yaml", cfg)
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.pop("EGAIS_SERVICE_URL", None)
        self.cgroup = None
        self.proc = subprocess.Popen([binary, "run", "--config", str(path)], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=open(self.log_path, "wb"))
        if task_limit:
            self.cgroup = Path("/sys/fs/cgroup/pids") / f"vorta-bench-{uuid.uuid4().hex[:8]}"
            self.cgroup.mkdir()
            (self.cgroup / "pids.max").write_text(str(task_limit))
            (self.cgroup / "cgroup.procs").write_text(str(self.proc.pid))

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def stop(self) -> Optional[int]:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.cgroup:
            try:
                self.cgroup.rmdir()
            except OSError:
                pass
        return self.proc.returncode


# ---- cases ------------------------------------------------------------------------------------

def case_flood(binary: str, args) -> Dict[str, object]:
    with FakeUTM() as utm, TimedCloud() as cloud, tempfile.TemporaryDirectory() as tmp:
        utm.set_answer("GET", "/slow", Answer(200, "held", {"Content-Type": "text/plain"}, delay=10.0))
        utm.requests.append = lambda item: 0
        agent = Agent(binary, utm, cloud, Path(tmp), args.task_limit, heartbeat_s=1)
        try:
            conn = cloud.wait_connected(timeout=15)
            sampler = Sampler(agent.proc.pid)
            t0 = time.monotonic()
            sent = {}
            for n in range(args.count):
                rid = f"f-{n}"
                try:
                    cloud.send_rpc("GET", "/slow", rpc_id=rid, conn=conn)
                except ConnectionError:
                    break  # the agent is gone
                sent[rid] = time.monotonic()
            answered: Dict[str, tuple] = {}
            deadline = t0 + 90
            while len(answered) < len(sent) and time.monotonic() < deadline and agent.proc.poll() is None:
                for at, data in list(cloud.arrivals):
                    if isinstance(data, dict) and data.get("id") in sent and data["id"] not in answered:
                        answered[data["id"]] = (at, data)
                time.sleep(0.1)
            peak = sampler.stop()
            pings = [at for at, d in cloud.arrivals if isinstance(d, dict) and d.get("type") == "ping" and at >= t0]
            gaps = [b - a for a, b in zip(pings, pings[1:])]
            kinds = Counter("served" if d.get("type") == "rpc_reply" else d.get("code") for _, d in answered.values())
            lateness = [at - sent[rid] for rid, (at, _) in answered.items()]
            busy_at_once = sum(1 for rid, (at, d) in answered.items() if d.get("type") == "error" and at - sent[rid] < 2)
            code = agent.proc.poll()
            return {
                "alive": code is None if code is None else f"no: exit status {code}",
                "answered": f"{len(answered)} of {len(sent)}",
                "kinds": dict(kinds),
                "busy within 2 s": busy_at_once,
                "slowest answer s": round(max(lateness), 1) if lateness else None,
                "peak threads": peak["Threads"],
                "peak fds": peak["fds"],
                "peak RSS MB": round(peak["VmHWM"] / 1024, 1),
                "longest ping gap s": round(max(gaps), 2) if gaps else None,
                "pings": len(pings),
            }
        finally:
            agent.stop()


def case_bigframe(binary: str, args) -> Dict[str, object]:
    with FakeUTM() as utm, TimedCloud() as cloud, tempfile.TemporaryDirectory() as tmp:
        utm.requests.append = lambda item: 0
        utm.set_answer("POST", "/opt/in/Big", Answer(200, "<ok/>", {"Content-Type": "text/xml"}))
        agent = Agent(binary, utm, cloud, Path(tmp), None)
        try:
            conn = cloud.wait_connected(timeout=15)
            time.sleep(1)
            idle = status_of(agent.proc.pid)
            body_b64 = base64.b64encode(os.urandom(61 * 1024 * 1024 * 3 // 4)).decode()  # a 61 MiB body_b64

            def burst(n: int) -> Counter:
                ids = [f"b-{uuid.uuid4().hex[:8]}" for _ in range(n)]
                for rid in ids:
                    cloud.send_rpc("POST", "/opt/in/Big", body_b64=body_b64, rpc_id=rid, conn=conn)
                got = Counter()
                deadline = time.monotonic() + 120
                seen = set()
                while len(seen) < n and time.monotonic() < deadline:
                    for _, d in list(cloud.arrivals):
                        if isinstance(d, dict) and d.get("id") in ids and d["id"] not in seen:
                            seen.add(d["id"])
                            kind = "served" if d.get("type") == "rpc_reply" else f'{d.get("code")}: {d.get("message")}'
                            got[kind] += 1
                    time.sleep(0.1)
                return got

            one = burst(1)
            peak_one = status_of(agent.proc.pid)["VmHWM"]
            eight = burst(8)
            peak_eight = status_of(agent.proc.pid)["VmHWM"]
            time.sleep(3)
            after = status_of(agent.proc.pid)
            return {
                "idle RSS MB": round(idle["VmRSS"] / 1024, 1),
                "one 61 MiB body": dict(one),
                "peak RSS after one MB": round(peak_one / 1024, 1),
                "eight at once": dict(eight),
                "peak RSS after eight MB": round(peak_eight / 1024, 1),
                "RSS 3 s later MB": round(after["VmRSS"] / 1024, 1),
            }
        finally:
            agent.stop()


def case_stalled(binary: str, args) -> Dict[str, object]:
    with FakeUTM() as utm, TimedCloud() as cloud, tempfile.TemporaryDirectory() as tmp:
        # Larger than what the socket buffers of both sides hold on a usual Linux (36 MiB here).
        utm.put_doc("Big", "45mib", os.urandom(45 * 1024 * 1024))
        utm.set_answer("GET", "/opt/out", Answer(200, '<?xml version="1.0"?><A></A>', {"Content-Type": "text/xml"}))
        agent = Agent(binary, utm, cloud, Path(tmp), None, heartbeat_s=2)
        try:
            first = cloud.wait_connected(timeout=15)
            cloud.stop_reading(conn=first)
            t0 = time.monotonic()
            cloud.send_rpc("GET", "/opt/out/Big/45mib", conn=first)
            reconnected, pinging = None, False
            try:
                cloud.wait_connected(after=first, timeout=args.stall_wait)
                back = time.monotonic()
                reconnected = round(back - t0, 1)
                time.sleep(5)
                pinging = any(isinstance(d, dict) and d.get("type") == "ping" and at > back for at, d in cloud.arrivals)
            except TimeoutError:
                pass
            cloud.drop(conn=first)
            ended = [line for line in agent.log().splitlines() if "сессия туннеля завершена" in line]
            if args.verbose:
                print(agent.log()[-3000:])
            return {"new connection after s": reconnected, "pings on it": pinging,
                    "session end": ended[0].split("  ", 1)[-1] if ended else None}
        finally:
            agent.stop()


def case_notfound(binary: str, args) -> Dict[str, object]:
    with FakeUTM() as utm, TimedCloud() as cloud, tempfile.TemporaryDirectory() as tmp:
        utm.listing_extra = [f"{utm.url}/opt/out/WayBill_v4/gone-{n}" for n in range(5000)]
        agent = Agent(binary, utm, cloud, Path(tmp), None, scrape_interval_s=1)
        try:
            cloud.wait_connected(timeout=15)
            time.sleep(25)
            log = agent.log()
            gets = sum(1 for r in utm.requests.items() if r.method == "GET" and r.path.startswith("/opt/out/WayBill_v4/"))
            return {"warning lines in 25 s": sum(1 for line in log.splitlines() if " warn " in line),
                    "document GETs": gets}
        finally:
            agent.stop()


def case_oversize(binary: str, args) -> Dict[str, object]:
    with FakeUTM() as utm, TimedCloud() as cloud, tempfile.TemporaryDirectory() as tmp:
        utm.put_doc("Big", "100mib", b"x" * (100 * 1024 * 1024))
        agent = Agent(binary, utm, cloud, Path(tmp), None, scrape_interval_s=1)
        try:
            cloud.wait_connected(timeout=15)
            sampler = Sampler(agent.proc.pid)
            time.sleep(32)
            peak = sampler.stop()
            gets = sum(1 for r in utm.requests.items() if r.method == "GET" and r.path == "/opt/out/Big/100mib")
            return {"fetches in 32 s": gets, "peak RSS MB": round(peak["VmHWM"] / 1024, 1)}
        finally:
            agent.stop()


CASES = {"flood": case_flood, "bigframe": case_bigframe, "stalled": case_stalled, "notfound": case_notfound,
         "oversize": case_oversize}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("case", choices=sorted(CASES))
    p.add_argument("--agent", default=str(ROOT / "build-run" / "vorta-egais"))
    p.add_argument("--baseline", help="another agent binary to run the same case against, first")
    p.add_argument("--count", type=int, default=5000, help="flood: RPCs sent")
    p.add_argument("--task-limit", type=int, help="flood: run the agent in a pids cgroup with this limit (root)")
    p.add_argument("--stall-wait", type=float, default=120, help="stalled: how long to wait for a new connection")
    p.add_argument("--verbose", action="store_true", help="print the end of the agent's log")
    args = p.parse_args()
    runs = ([("baseline", args.baseline)] if args.baseline else []) + [("agent", args.agent)]
    for name, binary in runs:
        figures = CASES[args.case](binary, args)
        print(f"{args.case} {name} ({binary}):")
        for key, value in figures.items():
            print(f"  {key}: {value}")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
