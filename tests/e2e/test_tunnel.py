"""The tunnel against the fake cloud, driven by the tunnel_probe harness (the tunnel alone, with
an echoing RPC handler), as the run command will drive it: login, pings, RPC answers, token
change, refused handshakes, broken connections, odd frames, proxies, TLS and shutdown."""

import os
import signal
import socket
import threading
import time
from pathlib import Path

import pytest

from harness import AgentProcess
from tools.sim import TEST_HOSTNAME, b64

REPO_ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture
def probe_bin() -> Path:
    """VORTA_TUNNEL_PROBE_BIN, else tunnel_probe beside VORTA_EGAIS_BIN, else in build/."""
    agent = os.environ.get("VORTA_EGAIS_BIN")
    default = Path(agent).parent / "tunnel_probe" if agent else REPO_ROOT / "build" / "tunnel_probe"
    path = Path(os.environ.get("VORTA_TUNNEL_PROBE_BIN", default))
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.skip(f"tunnel_probe not found at {path}: build it or point VORTA_TUNNEL_PROBE_BIN at it")
    return path


@pytest.fixture
def tunnel(probe_bin, tmp_path):
    """Factory: tunnel(cloud, pool=None, token=None, env=None, **flags) starts the harness on
    `pool` (default: the cloud's endpoint) with fast timings; flags become --flag-name values."""
    started = []

    def start(cloud=None, *, pool=None, token=None, env=None, **flags) -> AgentProcess:
        args = ["--pool", pool if pool is not None else cloud.tunnel_url,
                "--token", token if token is not None else cloud.session["token"],
                "--connection-id", cloud.session["connection_id"] if cloud else "conn-x"]
        timings = {"reconnect_min_ms": 50, "reconnect_max_ms": 200, "heartbeat_ms": 60000}
        timings.update(flags)
        for key, value in timings.items():
            args += ["--" + key.replace("_", "-"), str(value)]
        proc = AgentProcess(args, env=env, cwd=tmp_path, binary=probe_bin).start()
        started.append(proc)
        return proc

    yield start
    for proc in started:
        proc.kill()


def stop(proc: AgentProcess) -> float:
    """Sends SIGINT and gives the seconds until the harness says Run returned."""
    since = len(proc.stdout_lines)
    t0 = time.monotonic()
    os.kill(proc.pid, signal.SIGINT)
    proc.wait_for_stdout("^stopped$", timeout=5, since=since)
    took = time.monotonic() - t0
    assert proc.wait(5) == 0  # and its output is read to the end
    return took


def after_pauses(proc: AgentProcess):
    return [line.split("after=")[1] for line in proc.stderr.splitlines() if "переподключение" in line]


# ---- login, pings, answers ----

def test_login_carries_token_and_connection_id_on_the_normalised_path(cloud, tunnel):
    pool = cloud.tunnel_url.replace("/ws/egais", "/some/other/path?region=msk")
    proc = tunnel(cloud, pool=pool)
    conn = cloud.wait_connected()
    hs = conn.handshake
    assert hs.path == "/ws/egais?region=msk"
    assert hs.header("Authorization") == "Bearer " + cloud.session["token"]
    assert hs.header("X-Connection-Id") == "conn-0001"
    proc.wait_for_log(r"info  подключение к облаку  url=ws://127\.0\.0\.1:\d+/ws/egais\?region=msk$")
    proc.wait_for_log(r"info  туннель установлен$")
    proc.wait_for_stdout("^connected$")


def test_pinned_url_is_dialled_as_given(cloud, tunnel):
    cloud.accept_paths.add("/support/tunnel")
    pinned = cloud.tunnel_url.replace("/ws/egais", "/support/tunnel")
    tunnel(cloud, pool="ws://127.0.0.1:9/ignored", env={"EGAIS_SERVICE_URL": "  " + pinned + " "})
    assert cloud.wait_connected().handshake.path == "/support/tunnel"


def test_pings_come_every_period_and_not_at_once(cloud, tunnel):
    tunnel(cloud, heartbeat_ms=150)
    conn = cloud.wait_connected()
    connected = time.monotonic()
    first = cloud.wait_frame("ping", timeout=5)
    assert time.monotonic() - connected >= 0.1
    times = [time.monotonic()]
    for _ in range(2):
        cloud.wait_frame("ping", since=cloud.mark(), timeout=5)
        times.append(time.monotonic())
    assert all(b - a >= 0.1 for a, b in zip(times, times[1:])), times
    assert first.data == {"type": "ping", "health": {"agent_version": "0.6.0", "utm_reachable": False,
                                                     "opt_out_queue_depth": 0}}
    assert first.conn == conn.number and not first.binary


def test_answers_leave_in_completion_order(cloud, tunnel):
    tunnel(cloud)
    cloud.wait_connected()
    since = cloud.mark()
    slow = cloud.send_rpc("GET", "/sleep/600")
    fast = cloud.send_rpc("GET", "/sleep/50")
    err = cloud.send_rpc("POST", "/error")
    assert cloud.wait_answer(slow, since=since).body == b"slept 600"
    answers = [f.data["id"] for f in cloud.frames.items(since) if f.type in ("rpc_reply", "error")]
    assert answers.index(fast) < answers.index(slow)
    assert answers.index(err) < answers.index(slow)
    e = cloud.wait_answer(err, since=since)
    assert e.frame == {"type": "error", "id": err, "code": "utm_unreachable", "message": "simulated"}


def test_binary_request_is_served_like_text(cloud, tunnel):
    tunnel(cloud)
    cloud.wait_connected()
    since = cloud.mark()
    rpc_id = cloud.send_rpc("PUT", "/echo", body=b"<xml/>", binary=True)
    a = cloud.wait_answer(rpc_id, since=since)
    assert (a.status, a.body, a.headers) == (200, b"<xml/>", {"X-Echo-Method": "PUT"})


def test_ten_megabyte_frames_pass_both_ways(cloud, tunnel):
    tunnel(cloud)
    conn = cloud.wait_connected()
    body = os.urandom(7_500_000)  # 10 MB of base64
    a = cloud.rpc("POST", "/echo", body=body, timeout=30)
    assert a.body == body
    big = cloud.rpc("GET", "/big/7500000", timeout=30)
    assert len(big.frame["body_b64"]) == 10_000_000
    assert conn.open and len(cloud.connections) == 1


def test_doc_ack_reaches_the_handler(cloud, tunnel):
    proc = tunnel(cloud)
    cloud.wait_connected()
    cloud.ack("WayBill_v4", "0a1b", delete_from_utm=True)
    cloud.send_frame({"type": "doc_ack", "docs": [{"doc_type": "TTN", "doc_id": "7"}]}, binary=True)
    proc.wait_for_stdout("^doc_ack WayBill_v4 0a1b true$")
    proc.wait_for_stdout("^doc_ack TTN 7 false$")


@pytest.mark.cloud_violations_ok
def test_odd_frames_are_logged_and_the_connection_kept(cloud, tunnel):
    proc = tunnel(cloud)
    conn = cloud.wait_connected()
    cases = [
        ("{broken", r"warn  некорректный фрейм  err=invalid JSON"),
        (b"\x00\x01binary junk", r"warn  некорректный фрейм  err="),
        ('{"type":"teleport"}', r"warn  неожиданный тип фрейма  type=teleport"),
        ('{"type":"ping"}', r"warn  неожиданный тип фрейма  type=ping"),
        ('{"type":"doc_ack","docs":"WayBill_v4"}', r"warn  ошибка разбора doc_ack  err="),
        ('{"type":"rpc","id":["x"],"method":"GET","path":"/echo"}', r"warn  ошибка разбора RPC  err="),
    ]
    for payload, line in cases:
        mark = proc.mark()
        cloud.send_raw(payload)
        proc.wait_for_log(line, since=mark)
    cloud.send_raw('{"type":"pong"}')
    assert cloud.rpc("GET", "/echo").status == 200
    assert conn.open and len(cloud.connections) == 1
    assert "pong" not in proc.stderr


# ---- token change and broken sessions ----

def test_new_session_token_reconnects_with_it(cloud, tunnel):
    proc = tunnel(cloud)
    first = cloud.wait_connected()
    cloud.add_token("tok-renewed")
    proc.write_stdin("token tok-renewed\n")
    first.wait_closed()
    second = cloud.wait_connected(after=first)
    assert second.handshake.header("Authorization") == "Bearer tok-renewed"
    proc.wait_for_log(r"warn  сессия туннеля завершена  err=read: ")
    proc.wait_for_log(r"info  переподключение  after=50ms$")


@pytest.mark.parametrize("status", [401, 503])
def test_refused_handshake_is_retried_after_growing_pauses(cloud, tunnel, status):
    if status == 401:
        cloud.revoke_token(cloud.session["token"])
    else:
        cloud.handshake_status = 503
    proc = tunnel(cloud)
    url = cloud.tunnel_url
    proc.wait_for_log(rf"warn  сессия туннеля завершена  err=dial {url}: HTTP {status}: websocket: bad handshake$")
    proc.wait_for_log(r"переподключение  after=200ms", timeout=10)
    assert after_pauses(proc)[:3] == ["50ms", "100ms", "200ms"]
    cloud.handshake_status = None
    cloud.add_token(cloud.session["token"])
    cloud.wait_connected(timeout=5)


@pytest.mark.parametrize("how", ["close", "drop"])
def test_cloud_ending_the_connection_brings_a_reconnect(cloud, tunnel, how):
    proc = tunnel(cloud)
    first = cloud.wait_connected()
    if how == "close":
        cloud.close(1001, "going away")
        proc.wait_for_log(r"err=read: websocket: closed by peer with code 1001 \(going away\)$")
    else:
        cloud.drop()
        proc.wait_for_log(r"warn  сессия туннеля завершена  err=read: ")
    second = cloud.wait_connected(after=first)
    assert second.handshake.header("Authorization") == "Bearer " + cloud.session["token"]
    assert cloud.rpc("GET", "/echo").status == 200


class SilentServer:
    """Accepts TCP connections and never answers: a dial to it hangs in the handshake."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.accepted = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            self.accepted.set()

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


@pytest.fixture
def silent():
    s = SilentServer()
    yield s
    s.close()


def test_handshake_limit_ends_a_hanging_dial(silent, tunnel):
    proc = tunnel(None, pool=f"ws://127.0.0.1:{silent.port}/ws/egais", token="t", handshake_ms=300)
    proc.wait_for_log(rf"err=dial ws://127\.0\.0\.1:{silent.port}/ws/egais: handshake timed out after 300ms$")
    proc.wait_for_log(r"переподключение  after=50ms")


# ---- shutdown ----

def test_shutdown_while_connected(cloud, tunnel):
    proc = tunnel(cloud)
    conn = cloud.wait_connected()
    proc.wait_for_log(r"туннель установлен$")
    assert stop(proc) < 1.0
    conn.wait_closed(timeout=2)
    assert "сессия туннеля завершена  err=read: use of closed network connection" in proc.stderr
    assert "переподключение" not in proc.stderr


def test_shutdown_while_dialing(silent, tunnel):
    proc = tunnel(None, pool=f"ws://127.0.0.1:{silent.port}/ws/egais", token="t")
    assert silent.accepted.wait(5)
    assert stop(proc) < 1.0
    assert "context canceled" in proc.stderr
    assert "переподключение" not in proc.stderr


def test_shutdown_while_pausing(cloud, tunnel):
    cloud.handshake_status = 503
    proc = tunnel(cloud, reconnect_min_ms=60000)
    proc.wait_for_log(r"переподключение  after=1m0s")
    assert stop(proc) < 1.0


def test_rpc_in_flight_at_shutdown_does_not_hold_the_stop(cloud, tunnel):
    proc = tunnel(cloud)
    cloud.wait_connected()
    cloud.send_rpc("GET", "/sleep/30000")
    time.sleep(0.1)
    assert stop(proc) < 1.0


# ---- proxies and TLS ----

@pytest.mark.parametrize("scheme", ["ws", "wss"])
def test_dial_through_connect_proxy(request, connect_proxy, tunnel, test_ca, scheme):
    cloud = request.getfixturevalue("cloud" if scheme == "ws" else "tls_cloud")
    env = {"http_proxy" if scheme == "ws" else "HTTPS_PROXY": connect_proxy.url,
           "SSL_CERT_FILE": str(test_ca.ca_file)}
    tunnel(cloud, pool=f"{scheme}://{TEST_HOSTNAME}:{cloud.port}/ws/egais", env=env)
    cloud.wait_connected()
    rec = connect_proxy.wait_tunnel()
    assert (rec.host, rec.port, rec.address_type) == (TEST_HOSTNAME, cloud.port, "domain")
    assert cloud.rpc("GET", "/echo", body=b"via proxy").body == b"via proxy"


@pytest.mark.parametrize("scheme,host,kind", [("socks5h", TEST_HOSTNAME, "domain"),
                                              ("socks5", "localhost", "ipv4")])
def test_dial_through_socks5_proxy(cloud, socks_proxy, tunnel, scheme, host, kind):
    env = {"ALL_PROXY": f"{scheme}://127.0.0.1:{socks_proxy.port}"}
    tunnel(cloud, pool=f"ws://{host}:{cloud.port}/ws/egais", env=env)
    cloud.wait_connected()
    rec = socks_proxy.wait_tunnel()
    assert rec.address_type == kind
    assert rec.host == (host if kind == "domain" else "127.0.0.1")


def test_proxy_refusing_connect_ends_the_dial(cloud, connect_proxy, tunnel):
    connect_proxy.refuse = True
    proc = tunnel(cloud, env={"http_proxy": connect_proxy.url})
    proc.wait_for_log(rf"err=dial {cloud.tunnel_url}: proxy refused CONNECT: 403 Forbidden$")
    proc.wait_for_log(r"переподключение  after=50ms")
    connect_proxy.refuse = False
    cloud.wait_connected(timeout=5)


def test_no_proxy_dials_directly(cloud, tunnel):
    env = {"http_proxy": "http://127.0.0.1:9", "NO_PROXY": "example.org, 127.0.0.0/8"}
    tunnel(cloud, env=env)
    cloud.wait_connected()


def test_wss_trusts_the_named_roots_and_checks_the_host(tls_cloud, connect_proxy, tunnel, test_ca):
    # Without the test CA the server is not trusted.
    proc = tunnel(tls_cloud)
    proc.wait_for_log(r"err=dial wss://.*: tls: certificate verify failed: ")
    proc.kill()
    # With it, a name the certificate covers connects...
    tunnel(tls_cloud, pool=f"wss://localhost:{tls_cloud.port}/ws/egais", env={"SSL_CERT_FILE": str(test_ca.ca_file)})
    tls_cloud.wait_connected()
    # ...and one it does not cover is refused, though it reaches the same server.
    connect_proxy.aliases["other.vorta.test"] = "127.0.0.1"
    proc = tunnel(tls_cloud, pool=f"wss://other.vorta.test:{tls_cloud.port}/ws/egais",
                  env={"SSL_CERT_FILE": str(test_ca.ca_file), "https_proxy": connect_proxy.url})
    proc.wait_for_log(r"err=dial wss://other\.vorta\.test:\d+/ws/egais: tls: certificate verify failed: hostname mismatch$")


# ---- probe ----

def test_probe_reports_success_and_refusal(cloud, probe_bin):
    ok = AgentProcess(["--probe", cloud.tunnel_url, "--token", cloud.session["token"]], binary=probe_bin).start()
    ok.wait_for_stdout(r"^probe ok=true status=0 err=$")
    handshake = cloud.handshakes.wait_for(lambda h: True)
    assert handshake.header("X-Connection-Id") is None
    bad = AgentProcess(["--probe", cloud.tunnel_url, "--token", "wrong"], binary=probe_bin).start()
    bad.wait_for_stdout(r"^probe ok=false status=401 err=websocket: bad handshake$")
