"""Shared pieces of the outgoing-document load and soak scripts: the fakes, the agent process,
and a cloud side that acknowledges pushed documents by its own rules and remembers what it saw.

Run the scripts with the system Python (/usr/bin/python3) from anywhere; they find the repository
from their own path and the agent binary from VORTA_EGAIS_BIN (default: <repo>/build/vorta-egais).
"""

import hashlib
import base64
import os
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Optional, Set

ROOT = Path(__file__).resolve().parents[2]
for p in (str(ROOT), str(ROOT / "tests" / "e2e")):
    if p not in sys.path:
        sys.path.insert(0, p)

from harness import AgentProcess, find_agent_bin, write_agent_config  # noqa: E402
from tools.sim import FakeCloud, FakeUTM, LoopThread  # noqa: E402


def agent_binary() -> Path:
    path = find_agent_bin()
    if not (path.is_file() and os.access(path, os.X_OK)):
        sys.exit(f"agent binary not found at {path}: build it or set VORTA_EGAIS_BIN")
    return path


class Setup:
    """A UTM (on its own loop thread, so serving large documents does not slow the tunnel), a
    cloud, a working directory with the agent's configuration, and the running agent."""

    def __init__(self, *, log_level: str = "info", keep: bool = False) -> None:
        self.binary = agent_binary()
        self.utm = FakeUTM(loop=LoopThread("bench-utm")).start()
        self.cloud = FakeCloud().start()
        self.cloud.auto_ack = False
        self._tmp = tempfile.TemporaryDirectory(prefix="vorta-push-bench-")
        self.keep = keep
        self.dir = Path(self._tmp.name)
        self.config = write_agent_config(self.dir / "vorta-egais.yaml", self.utm, self.cloud,
                                         {"log_level": log_level})
        self.agent: Optional[AgentProcess] = None
        self.starts = 0

    @property
    def cache(self) -> Path:
        return self.dir / "opt-out-cache"

    def start_agent(self) -> AgentProcess:
        self.agent = AgentProcess(["run", "--config", self.config], cwd=self.dir, binary=self.binary).start()
        self.starts += 1
        return self.agent

    def kill_agent(self) -> None:
        if self.agent is not None:
            self.agent.kill()

    def close(self) -> None:
        if self.agent is not None:
            if self.agent.running:
                try:
                    self.agent.stop(timeout=10)
                except AssertionError:
                    pass
            self.agent.kill()
        self.cloud.stop()
        self.utm.stop()
        if self.keep:
            print(f"working directory kept: {self.dir}")
        else:
            self._tmp.cleanup()

    def cache_snapshot(self) -> Dict[str, int]:
        """Relative path -> size of every file in the cache (entries and tombstones)."""
        out = {}
        for path in sorted(self.cache.rglob("*")):
            if path.is_file():
                out[str(path.relative_to(self.cache))] = path.stat().st_size
        return out

    def latest_health(self) -> Optional[dict]:
        for frame in reversed(self.cloud.frames.items()):
            if frame.type == "ping":
                return frame.data["health"]
        return None


def make_body(doc_id: str, size: int, rng) -> bytes:
    """An XML document of exactly `size` bytes (at least the envelope's)."""
    head = f'<?xml version="1.0" encoding="UTF-8"?><Documents id="{doc_id}"><Filler>'.encode()
    tail = b"</Filler></Documents>"
    fill = max(0, size - len(head) - len(tail))
    filler = base64.b64encode(rng.randbytes(fill * 3 // 4 + 3))[:fill]
    return head + filler + tail


@dataclass
class Push:
    doc_type: str
    doc_id: str
    digest: str
    conn: int
    at: float


@dataclass
class CloudSide:
    """Acknowledges every "doc_push" as the real cloud would: on the connection that carried it,
    or, if that one is gone, on the next connection (the cloud has the document by then), with
    delete_from_utm as `wants_delete` says. Documents in `never_ack` are never acknowledged."""

    cloud: FakeCloud
    wants_delete: Callable[[str], bool] = lambda doc_id: False
    never_ack: Set[str] = field(default_factory=set)
    pushes: List[Push] = field(default_factory=list)
    first_ack_at: Dict[str, float] = field(default_factory=dict)
    acked_with_delete: Set[str] = field(default_factory=set)

    def __post_init__(self) -> None:
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._retry: List[tuple] = []
        self._seen = self.cloud.frames.mark()  # frames before this side took over are not its business
        self._thread = threading.Thread(target=self._run, name="bench-cloud-acks", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(5)

    def pushed_ids(self) -> Set[str]:
        with self._lock:
            return {p.doc_id for p in self.pushes}

    def acked_ids(self) -> Set[str]:
        with self._lock:
            return set(self.first_ack_at)

    def _ack(self, doc_type: str, doc_id: str, conn) -> bool:
        delete = self.wants_delete(doc_id)
        try:
            self.cloud.ack(doc_type, doc_id, delete_from_utm=delete, conn=conn)
        except Exception:  # the connection is gone (reset, closed, agent killed)
            return False
        with self._lock:
            self.first_ack_at.setdefault(doc_id, time.monotonic())
            if delete:
                self.acked_with_delete.add(doc_id)
        return True

    def _run(self) -> None:
        seen = self._seen
        frames = self.cloud.frames
        while not self._stop.is_set():
            items = frames.items(seen)
            seen += len(items)
            for frame in items:
                if frame.type != "doc_push":
                    continue
                data = frame.data
                body = base64.b64decode(data["body_b64"])
                push = Push(data["doc_type"], data["doc_id"], hashlib.sha256(body).hexdigest(), frame.conn,
                            time.monotonic())
                # The journal would otherwise keep every body twice for the whole run.
                data["body_b64"] = ""
                frame.raw = ""
                with self._lock:
                    self.pushes.append(push)
                if push.doc_id in self.never_ack:
                    continue
                conn = self.cloud.connections.items()[frame.conn - 1]
                if not self._ack(push.doc_type, push.doc_id, conn):
                    self._retry.append((push.doc_type, push.doc_id))
            if self._retry:
                try:
                    conn = self.cloud.current()
                except AssertionError:
                    conn = None
                if conn is not None:
                    self._retry = [r for r in self._retry if not self._ack(r[0], r[1], conn)]
            try:
                frames.wait_for(since=seen, timeout=0.2)
            except TimeoutError:
                pass


def peak_rss_kib(pid: int) -> Optional[int]:
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def wait_until(pred: Callable[[], bool], timeout: float, poll: float = 0.1) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(poll)
    return pred()
