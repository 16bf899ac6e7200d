"""The local API of `vorta-egais run` in the EGAIS-only setup (marking not configured), as a till
meets it: both listeners, the guard, the routes' answers without marking, the certificate that
the till pins, bad and slow clients, and the stop."""

import mmap
import os
import resource
import signal
import socket
import time
from pathlib import Path

import pytest

from localapi_client import FINGERPRINT, request
from tools.sim.agentconfig import free_ports
from machine_secret import wrap_bytes

STARTED = r"localapi: слушатель запущен \(EGAIS-only, без ЧЗ\)"
REPLACING = "localapi: TLS-сертификат на диске отсутствует/повреждён — ГЕНЕРИРУЮ НОВЫЙ"
ENTITLEMENTS = (b'{"mode":"full","egais":{"enabled":true,"utmReachable":true},'
                b'"chz":{"enabled":false,"cloudAuth":false}}\n')


@pytest.fixture
def local_api(config_file, start_agent, tmp_path):
    """Factory: local_api(**local_api_keys) starts `run` with both listeners on free ports and
    gives (agent, plain port, TLS port)."""

    def start(**keys):
        plain, tls = free_ports()
        cfg = config_file(local_api={"addr": f"127.0.0.1:{plain}", "tls_addr": f"127.0.0.1:{tls}", **keys})
        agent = start_agent("run", "--config", cfg)
        agent.wait_for_log(STARTED)
        return agent, plain, tls

    return start


def test_both_listeners_serve_the_till_and_stop_with_the_agent(local_api, cloud):
    agent, plain, tls = local_api()
    fingerprint = agent.wait_for_log(FINGERPRINT).group(1)
    answer = request(plain, "GET", "/local/v1/entitlements")
    assert answer.status == 200
    assert answer.headers["Content-Type"] == "application/json"
    assert answer.body == ENTITLEMENTS
    secure = request(tls, "GET", "/local/v1/entitlements", tls=True)
    assert secure.body == ENTITLEMENTS
    assert secure.peer_fingerprint == fingerprint
    cloud.wait_connected(timeout=10)

    mark = agent.mark()
    t0 = time.monotonic()
    assert agent.stop(signal.SIGINT) == 0
    assert time.monotonic() - t0 < 5
    agent.wait_for_log(r"info  localapi: слушатель остановлен$", since=mark, timeout=0)
    agent.wait_for_log(r"info  localapi: TLS-слушатель остановлен$", since=mark, timeout=0)


def test_lan_access_without_a_secret_refuses_everything(local_api):
    agent, plain, tls = local_api(allow_lan=True)
    for port, secure in ((plain, False), (tls, True)):
        for method, path in (("GET", "/local/v1/entitlements"), ("POST", "/local/v1/kegs"), ("GET", "/nowhere")):
            answer = request(port, method, path, tls=secure)
            assert (answer.status, answer.body) == (401, b'{"error":"unauthorized"}\n'), (port, path)


def test_the_shared_secret_is_compared_exactly(local_api):
    agent, plain, _ = local_api(shared_secret="s3cret")
    assert request(plain, "GET", "/local/v1/entitlements").status == 401
    assert request(plain, "GET", "/local/v1/entitlements", headers={"X-Agent-Secret": "s3cret"}).status == 200
    # Sent with a trailing space on the wire (an HTTP parser would drop it).
    with socket.create_connection(("127.0.0.1", plain), timeout=5) as s:
        s.sendall(b"GET /local/v1/entitlements HTTP/1.1\r\nHost: x\r\nX-Agent-Secret: s3cret \r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 401 ")


def test_routes_without_marking(local_api):
    agent, plain, _ = local_api()
    answer = request(plain, "POST", "/local/v1/kegs", {})
    assert (answer.status, answer.body) == (405, b'{"error":"method not allowed"}\n')
    assert request(plain, "GET", "/local/v1/codes-check").status == 405

    t0 = time.monotonic()
    answer = request(plain, "POST", "/local/v1/codes-check", {"codes": ["0104600000000017abc", "0104600000000017abc"]})
    assert time.monotonic() - t0 < 0.5, "no sources: the answer comes at once"
    assert answer.status == 200
    body = answer.json()
    assert body["tier"] == "degrade" and "reason" not in body
    assert [r["status"] for r in body["results"]] == [41, 41]
    assert body["results"][0]["gtin"] == "04600000000017"

    assert request(plain, "POST", "/local/v1/codes-check", "null").body == b'{"error":"codes required"}\n'
    big = request(plain, "POST", "/local/v1/codes-check", b'{"codes":["' + b"x" * (2 << 20) + b'"]}')
    assert (big.status, big.body) == (400, b'{"error":"invalid json"}\n')
    nested = request(plain, "POST", "/local/v1/codes-check", b"[" * 100000)
    assert (nested.status, nested.body) == (400, b'{"error":"invalid json"}\n')
    bad_utf8 = request(plain, "POST", "/local/v1/lmchz-check", b'{"ki":"\xff\xfe"}')
    assert (bad_utf8.status, bad_utf8.body) == (400, b'{"error":"invalid json"}\n')

    assert request(plain, "POST", "/local/v1/lmchz-check", {"ki": "x"}).json()["verdict"] == "unknown"
    assert request(plain, "POST", "/local/v1/chz-sold", {"cisList": ["x"]}).body == b'{"ok":true,"relayed":false}\n'
    assert request(plain, "GET", "/local/v1/kegs").body == b'{"kegs":[]}\n'
    assert agent.running


def test_a_port_in_use_leaves_the_rest_running(config_file, start_agent, cloud):
    plain, tls = free_ports()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", plain))
        taken.listen()
        cfg = config_file(local_api={"addr": f"127.0.0.1:{plain}", "tls_addr": f"127.0.0.1:{tls}"})
        agent = start_agent("run", "--config", cfg)
        agent.wait_for_log(r"error localapi: слушатель завершился с ошибкой  "
                           rf"err=listen tcp 127\.0\.0\.1:{plain}: bind: address already in use$")
        assert request(tls, "GET", "/local/v1/entitlements", tls=True).status == 200
        cloud.wait_connected(timeout=10)
        assert agent.stop() == 0


def test_the_certificate_is_kept_across_restarts(local_api, tmp_path):
    agent, _, _ = local_api()
    first = agent.wait_for_log(FINGERPRINT)
    assert "сгенерирован" in first.group(0)
    agent.stop()
    agent, _, tls = local_api()
    again = agent.wait_for_log(FINGERPRINT)
    assert "загружен" in again.group(0) and again.group(1) == first.group(1)
    assert REPLACING not in agent.stderr
    assert request(tls, "GET", "/local/v1/entitlements", tls=True).peer_fingerprint == first.group(1)
    for name in ("localapi-cert.pem", "localapi-key.bin"):
        assert os.stat(tmp_path / name).st_mode & 0o777 == 0o600


def _garbage(path: Path) -> None:
    (path / "localapi-cert.pem").write_text("not a certificate")


def _foreign_key(path: Path) -> None:
    key = (path / "localapi-key.bin").read_bytes()
    (path / "localapi-key.bin").write_bytes(wrap_bytes(key[:40], machine_id="another-computer"))


def _directory(path: Path) -> None:
    (path / "localapi-cert.pem").unlink()
    (path / "localapi-cert.pem").mkdir()
    (path / "localapi-cert.pem" / "keep.txt").write_text("x")


@pytest.mark.parametrize("damage", [_garbage, _foreign_key, _directory], ids=["garbage", "foreign key", "directory"])
def test_a_damaged_pair_is_replaced_and_https_still_starts(local_api, tmp_path, damage):
    agent, _, _ = local_api()
    old = agent.wait_for_log(FINGERPRINT).group(1)
    agent.stop()
    damage(tmp_path)
    agent, plain, tls = local_api()
    agent.wait_for_log(REPLACING)
    new = agent.wait_for_log(FINGERPRINT).group(1)
    assert new != old
    assert request(tls, "GET", "/local/v1/entitlements", tls=True).peer_fingerprint == new
    assert request(plain, "GET", "/local/v1/entitlements").status == 200


def _sanitized(binary: Path) -> bool:
    """Whether the agent is an AddressSanitizer build, whose memory use says nothing (redzones,
    quarantine of freed memory)."""
    with open(binary, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return m.find(b"AddressSanitizer") >= 0


def _rss_kb(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_slow_and_idle_floods_leave_the_agent_responsive(local_api, agent_bin):
    agent, plain, tls = local_api()
    request(plain, "GET", "/local/v1/entitlements")
    rss_before = _rss_kb(agent.pid)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 10_000 + 200
    if soft < want and hard >= want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    flood = []
    try:
        # Slow clients: a request head one byte at a time, never finished.
        slow = [socket.create_connection(("127.0.0.1", plain)) for _ in range(20)]
        for s in slow:
            s.sendall(b"G")
        # Then 10,000 idle connections attempted, spread over both listeners.
        limit = min(10_000, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 200)
        for i in range(limit):
            try:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", plain if i % 2 == 0 else tls))
                flood.append(s)
            except OSError:
                break
        time.sleep(0.5)
        for s in slow:
            s.sendall(b"E")
        assert request(plain, "GET", "/local/v1/entitlements", timeout=3).status == 200
        assert request(tls, "GET", "/local/v1/entitlements", tls=True, timeout=3).status == 200
        if not _sanitized(agent_bin):
            assert _rss_kb(agent.pid) - rss_before < 16 * 1024, "memory stays bounded"
        assert agent.running
    finally:
        for s in flood:
            s.close()
        for s in slow:
            s.close()
    assert request(plain, "GET", "/local/v1/entitlements").status == 200
