"""The agent under hostile load and a misbehaving cloud: a burst of requests inside a small task
limit, a cloud that stops reading, a request that tries to smuggle a second one to the UTM,
acknowledgements for documents that were never pushed, and a cache on a full disk. Nothing is
lost, nothing crashes, and every request gets an answer."""

import base64
import json
import os
import subprocess
import time
import uuid
from collections import Counter
from pathlib import Path

import pytest

from harness import AgentProcess, run_agent, wait_until
from tools.sim import Answer

BUSY_PREFIX = "агент перегружен"


@pytest.fixture
def run_agent_bg(config_file, start_agent):
    """Starts `vorta-egais run` on a fresh configuration (top-level keys as overrides) and waits
    until its tunnel is up."""

    def start(cloud, **overrides):
        cfg = config_file(**overrides)
        proc = start_agent("run", "--config", cfg)
        cloud.wait_connected(timeout=15)
        return proc

    return start


def threads_of(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    return 0


# ---- a task limit (root only) ----

class PidsCgroup:
    """A cgroup with a task limit (the pids controller, v1 or v2), removed at the end."""

    def __init__(self, limit: int):
        name = f"vorta-test-{uuid.uuid4().hex[:8]}"
        v1 = Path("/sys/fs/cgroup/pids")
        v2 = Path("/sys/fs/cgroup")
        if (v1 / "cgroup.procs").exists():
            self.path = v1 / name
        elif (v2 / "cgroup.controllers").exists() and "pids" in (v2 / "cgroup.subtree_control").read_text():
            self.path = v2 / name
        else:
            raise OSError("no pids cgroup controller")
        self.path.mkdir()
        (self.path / "pids.max").write_text(str(limit))

    def add(self, pid: int) -> None:
        (self.path / "cgroup.procs").write_text(str(pid))

    def remove(self) -> None:
        try:
            self.path.rmdir()
        except OSError:
            pass


@pytest.fixture
def pids_cgroup():
    if os.geteuid() != 0:
        pytest.skip("a task limit needs a cgroup, which needs root")
    made = []

    def make(limit: int) -> PidsCgroup:
        try:
            cg = PidsCgroup(limit)
        except OSError as e:
            pytest.skip(f"cannot make a pids cgroup here: {e}")
        made.append(cg)
        return cg

    yield make
    for cg in made:
        cg.remove()


def test_a_burst_inside_a_task_limit_is_served_or_refused_busy_never_a_crash(utm, cloud, run_agent_bg, pids_cgroup):
    """1,000 requests held by a slow UTM inside a 300-task limit: the workers and the queue take
    what they can, the rest is answered "agent_busy" at once, the agent stays up and keeps
    pinging."""
    utm.set_answer("GET", "/slow", Answer(200, "slow answer", {"Content-Type": "text/plain"}, delay=1.0))
    proc = run_agent_bg(cloud)
    cg = pids_cgroup(300)
    cg.add(proc.pid)
    idle_threads = threads_of(proc.pid)  # the agent's own: listeners, tunnel, loops
    mark = cloud.mark()
    ids = [cloud.send_rpc("GET", "/slow") for _ in range(1000)]
    peak = 0
    answers = {}
    deadline = time.monotonic() + 45
    while len(answers) < len(ids) and time.monotonic() < deadline:
        peak = max(peak, threads_of(proc.pid))
        for f in cloud.frames.items(mark):
            if f.type in ("rpc_reply", "error"):
                answers[f.data["id"]] = f.data
        time.sleep(0.05)
    assert proc.running, proc.stderr[-2000:]
    assert len(answers) == len(ids), f"{len(ids) - len(answers)} requests got no answer"
    kinds = Counter("ok" if a["type"] == "rpc_reply" and a["status"] == 200 else a.get("code") for a in answers.values())
    assert set(kinds) <= {"ok", "agent_busy"}, kinds
    assert kinds["ok"] >= 64, kinds
    assert all(a["message"].startswith(BUSY_PREFIX) for a in answers.values() if a["type"] == "error")
    assert peak <= idle_threads + 64 + 8, f"{peak} threads, {idle_threads} before the burst"
    # Pings went on through the burst.
    pings = [f for f in cloud.frames.items(mark) if f.type == "ping"]
    assert len(pings) >= 3, len(pings)
    proc.wait_for_log(r"warn  RPC отклонён: агент перегружен  id=\S+ reason=агент перегружен: заняты все 64 обработчиков")


# ---- one request is one request ----

def test_framing_headers_from_the_cloud_cannot_smuggle_a_second_request(utm, cloud, run_agent_bg):
    run_agent_bg(cloud)
    smuggled = b"GET /opt/out/A/1 HTTP/1.1\r\nHost: x\r\n\r\nDELETE /opt/out/A/2 HTTP/1.1\r\nHost: x\r\n\r\n"
    since = len(utm.requests)
    answer = cloud.rpc("POST", "/opt/in/WayBill_v4", body=smuggled,
                       headers={"Content-Length": "0", "Transfer-Encoding": "identity", "Connection": "keep-alive",
                                "TE": "trailers", "Trailer": "X", "Upgrade": "h2c", "Keep-Alive": "timeout=5",
                                "X-Kept": "yes"})
    assert answer.type == "rpc_reply", answer
    time.sleep(0.3)
    seen = [r for r in utm.requests.items(since) if r.path != "/opt/out"]
    assert [(r.method, r.path) for r in seen] == [("POST", "/opt/in/WayBill_v4")]
    assert seen[0].body == smuggled
    assert seen[0].header("X-Kept") == "yes"
    assert seen[0].header("Content-Length") == str(len(smuggled))
    for name in ("Transfer-Encoding", "TE", "Trailer", "Upgrade", "Keep-Alive"):
        assert seen[0].header(name) is None, name


# ---- acknowledgements ----

def test_an_acknowledgement_for_a_document_never_pushed_deletes_nothing_and_leaves_no_file(utm, cloud, run_agent_bg,
                                                                                           tmp_path):
    utm.put_doc("WayBill_v4", "never-fetched", "<doc/>")
    cloud.auto_ack = False
    utm.set_answer("GET", "/opt/out/WayBill_v4/never-fetched", Answer(503, "busy"))  # so it is never cached
    proc = run_agent_bg(cloud)
    since = len(utm.requests)
    docs = [["WayBill_v4", "never-fetched", True]] + [[f"Invented{i}", "x", True] for i in range(50)]
    docs.append(["Evil", "line\nbreak", True])
    cloud.send_frame({"type": "doc_ack", "docs": [{"doc_type": t, "doc_id": i, "delete_from_utm": d}
                                                  for t, i, d in docs]})
    proc.wait_for_log(r"warn  docqueue: ack for a document that is not awaiting delivery, ignored  "
                      r"doc_type=Evil doc_id=line\\nbreak$")
    time.sleep(0.3)
    assert not [r for r in utm.requests.items(since) if r.method == "DELETE"]
    assert utm.doc("WayBill_v4", "never-fetched") is not None
    cache = tmp_path / "opt-out-cache"
    assert not list(cache.glob("Invented*")) and not list(cache.rglob("*.done"))
    assert "line\nbreak" not in proc.stderr


# ---- a cloud that stops reading ----

@pytest.fixture
def probe_bin() -> Path:
    agent = os.environ.get("VORTA_EGAIS_BIN")
    default = Path(agent).parent / "tunnel_probe" if agent else Path(__file__).resolve().parents[2] / "build" / "tunnel_probe"
    path = Path(os.environ.get("VORTA_TUNNEL_PROBE_BIN", default))
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.skip(f"tunnel_probe not found at {path}")
    return path


def test_a_cloud_that_stops_reading_ends_the_session_and_the_tunnel_comes_back(cloud, probe_bin, tmp_path):
    args = ["--pool", cloud.tunnel_url, "--token", cloud.session["token"], "--reconnect-min-ms", "50",
            "--reconnect-max-ms", "100", "--heartbeat-ms", "100", "--write-timeout-ms", "300"]
    with AgentProcess(args, cwd=tmp_path, binary=probe_bin).start() as proc:
        first = cloud.wait_connected()
        proc.wait_for_stdout("^connected$")
        cloud.stop_reading(conn=first)
        cloud.send_rpc("GET", f"/big/{48 << 20}", conn=first)  # an answer far larger than the socket buffers
        t0 = time.monotonic()
        proc.wait_for_log(r"warn  сессия туннеля завершена  err=read: write stalled: the peer took nothing for 300ms$",
                          timeout=20)
        second = cloud.wait_connected(after=first, timeout=10)
        took = time.monotonic() - t0
        assert took < 15, took
        # The new connection carries pings again.
        cloud.wait_frame("ping", conn=second, timeout=5)
        cloud.drop(conn=first)


# ---- a full disk (root only) ----

def fill(path: Path) -> None:
    """Writes path until the file system has no room left."""
    with open(path, "wb", buffering=0) as f:
        chunk = b"\0" * 4096
        try:
            while True:
                f.write(chunk)
        except OSError:
            pass


@pytest.fixture
def small_cache(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs for the cache needs root")
    cache = tmp_path / "opt-out-cache"
    cache.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", str(cache)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield cache
    subprocess.run(["umount", "-l", str(cache)], capture_output=True)


def test_on_a_full_disk_every_document_is_delivered_once_and_deleted_from_the_utm(utm, cloud, config_file, start_agent,
                                                                                  small_cache):
    """Twelve documents of 100 KB where about seven fit, and the cloud acknowledges nothing until
    the disk is full: the rest wait in memory, every acknowledgement frees the space of its
    document, and each one is delivered exactly once and then deleted from the UTM."""
    cloud.auto_ack = False
    bodies = {f"D-{n:02d}": os.urandom(100_000) for n in range(12)}
    for doc_id, body in bodies.items():
        utm.put_doc("WayBill_v4", doc_id, body)
    proc = start_agent("run", "--config", config_file())
    proc.wait_for_log(r"warn  docqueue: не удалось записать в кэш", timeout=15)
    fill(small_cache / "filler")  # not a byte left, not even for a tombstone
    first = cloud.wait_frame("doc_push", timeout=10)
    cloud.ack_delete_from_utm = True
    cloud.auto_ack = True
    cloud.ack("WayBill_v4", first.data["doc_id"], delete_from_utm=True)
    wait_until(lambda: not utm.doc_keys(), timeout=40, what="every document deleted from the UTM")
    pushes = Counter(f.data["doc_id"] for f in cloud.frames.items() if f.type == "doc_push")
    assert pushes == Counter({doc_id: 1 for doc_id in bodies}), pushes
    for f in cloud.frames.items():
        if f.type == "doc_push":
            assert base64.b64decode(f.data["body_b64"]) == bodies[f.data["doc_id"]]
    deletes = Counter(r.path for r in utm.requests if r.method == "DELETE")
    assert all(n == 1 for n in deletes.values()) and len(deletes) == 12, deletes
    assert not list(small_cache.rglob("*.json"))
    # Each document that could not be cached was said once, not at every pass.
    failed = [line for line in proc.stderr.splitlines() if "не удалось записать в кэш" in line]
    assert 0 < len(failed) <= 12 - 1 and len(failed) == len(set(failed)), failed


# ---- a typo in the configuration ----

def test_nonsense_intervals_are_reported_by_validate_and_replaced_by_run(utm, cloud, config_file, start_agent):
    cfg = config_file(advanced={"reconnect_min_s": -1, "reconnect_max_s": -1})
    checked = run_agent(["validate", "--config", cfg], timeout=30)
    assert checked.returncode == 1
    assert checked.stdout.startswith("Конфигурация\n  [✗]  advanced.reconnect_min_s"), checked.stdout
    assert "-1 — нужно целое число секунд от 1 до 86400; агент возьмёт 60\n" in checked.stdout

    cloud.handshake_status = 503  # every dial fails, so the pauses show
    proc = start_agent("run", "--config", cfg)
    proc.wait_for_log(r"warn  конфигурация: недопустимое значение, используется значение по умолчанию  "
                      r"key=advanced.reconnect_min_s value=-1 default=1$")
    proc.wait_for_log(r"key=advanced.reconnect_max_s value=-1 default=60$")
    proc.wait_for_log(r"info  переподключение  after=2s$", timeout=10)
    assert len(cloud.handshakes) <= 3, len(cloud.handshakes)
