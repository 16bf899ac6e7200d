"""The outbound HTTP client and the tunnel's dialer against real servers that nobody here wrote:
nginx as the HTTP/1.1 and HTTPS origin, tinyproxy as the HTTP proxy, dante as the SOCKS5 proxy
(tools/sim/peers.py starts them on ephemeral loopback ports). The client is driven by
http_probe (one JSON line per request), the dialer by tunnel_probe --probe.
"""

import hashlib
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

from tools.sim import TEST_HOSTNAME
from tools.sim.peers import ORIGIN_HOSTNAME, Dante, Nginx, Tinyproxy, with_test_names

DOC = b"<?xml version=\"1.0\"?><Documents>" + b"x" * 10200 + b"</Documents>"
# Text that SSI passes through unchanged ("<!--#" would be a directive).
REPO_ROOT = Path(__file__).resolve().parents[2]
CHUNKED = "".join(f"line {n:06d} of a document that nginx streams in chunks\n" for n in range(4000)).encode()
# One to two seconds at the slow location's 32 KiB/s (nginx sends it in bursts).
SLOW = CHUNKED[:64 * 1024]


def _tool(name: str) -> Path:
    agent = os.environ.get("VORTA_EGAIS_BIN")
    path = Path(agent).parent / name if agent else REPO_ROOT / "build" / name
    assert path.is_file() and os.access(path, os.X_OK), f"{name} not built at {path}"
    return path


def _clean_env(**extra) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and k not in
           ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    env.update({k: str(v) for k, v in extra.items()})
    return env


@pytest.fixture
def nginx(test_ca, tmp_path):
    with Nginx(test_ca, tmp_path / "nginx", slow_rate=32768) as peer:
        peer.put("/doc.xml", DOC)
        peer.put("/chunked/doc.html", CHUNKED)
        peer.put("/slow/doc.html", SLOW)
        peer.put("/short-keepalive/doc.xml", DOC)
        yield peer


@pytest.fixture
def tinyproxy(tmp_path):
    with Tinyproxy(tmp_path / "tinyproxy") as peer:
        yield peer


@pytest.fixture
def dante(tmp_path):
    with Dante(tmp_path / "dante") as peer:
        yield peer


@pytest.fixture
def http_probe(nginx, test_ca):
    """http_probe(*urls, env=None, names=False, **flags): the JSON answers, one per request. The
    test CA is trusted; names=True also lets the probe itself resolve the test host names."""

    def run(*urls, env=None, names=False, **flags):
        args = [str(_tool("http_probe"))]
        for key, value in flags.items():
            args += [f"--{key.replace('_', '-')}", str(value)]
        args += list(urls)
        if names:
            args = with_test_names(args, nginx.hosts_file)
        done = subprocess.run(args, env=_clean_env(**{"SSL_CERT_FILE": test_ca.ca_file, **(env or {})}),
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return [json.loads(line) for line in done.stdout.splitlines()]

    return run


def _ok(answer, body=DOC):
    assert "error" not in answer and "body_error" not in answer, answer
    assert answer["status"] == 200, answer
    assert answer["body_sha256"] == hashlib.sha256(body).hexdigest(), answer


# ---- nginx as the origin ----

@pytest.mark.parametrize("port", ["http", "https"])
def test_keep_alive_carries_every_request_on_one_connection(nginx, http_probe, port):
    answers = http_probe(nginx.url("/doc.xml", port=port), count=20)
    assert len(answers) == 20
    for a in answers:
        _ok(a)
    log = nginx.requests(20)
    assert len({r["connection"] for r in log}) == 1, log
    assert [r["number"] for r in log] == [str(n) for n in range(1, 21)]


@pytest.mark.parametrize("port", ["http", "https"])
def test_chunked_answer_is_read_whole_and_the_connection_kept(nginx, http_probe, port):
    first, second = http_probe(nginx.url("/chunked/doc.html", port=port), count=2)
    for a in (first, second):
        _ok(a, CHUNKED)
        assert "Content-Length" not in a["headers"]
    assert len({r["connection"] for r in nginx.requests(2)}) == 1


def test_slow_chunked_body_within_and_beyond_the_time_limit(nginx, http_probe):
    [whole] = http_probe(nginx.url("/slow/doc.html"), timeout_ms=10000)
    _ok(whole, SLOW)
    assert whole["ms"] >= 500, whole  # it did arrive slowly
    [cut] = http_probe(nginx.url("/slow/doc.html"), timeout_ms=400)
    assert cut["status"] == 200
    assert cut["body_error"].endswith(": timed out after 400ms"), cut
    assert 0 < cut["body_bytes"] < len(SLOW)
    assert 350 <= cut["ms"] < 2000


def test_cancel_in_the_middle_of_a_slow_body_returns_at_once(nginx, http_probe):
    [a] = http_probe(nginx.url("/slow/doc.html"), cancel_after_ms=300)
    assert a["body_error"].endswith(": context canceled"), a
    assert 0 < a["body_bytes"] < len(SLOW)
    assert a["ms"] < 1500


def test_idle_connection_closed_by_the_server_is_replaced(nginx, http_probe):
    # nginx closes this location's idle connections after 0.3 s; the pause is longer.
    answers = http_probe(nginx.url("/short-keepalive/doc.xml"), count=3, pause_ms=700)
    for a in answers:
        _ok(a)
    assert len({r["connection"] for r in nginx.requests(3)}) == 3


def test_head_and_not_found(nginx, http_probe):
    [head] = http_probe(nginx.url("/doc.xml"), method="HEAD")
    assert head["status"] == 200 and head["body_bytes"] == 0
    assert head["headers"]["Content-Length"] == str(len(DOC))
    [missing] = http_probe(nginx.url("/nothing-here"))
    assert missing["status"] == 404 and "error" not in missing


@pytest.mark.parametrize("port,host,why", [
    ("wrong_name", "localhost", "certificate verify failed: hostname mismatch"),
    ("expired", "127.0.0.1", "certificate verify failed: certificate has expired"),
])
def test_tls_refuses_a_peer_it_must_not_trust(nginx, http_probe, port, host, why):
    url = nginx.url("/doc.xml", port=port, host=host)
    [a] = http_probe(url)
    assert a["error"] == f"GET {url}: tls: {why}", a
    assert nginx.requests() == []


def test_tls_without_the_test_ca_is_refused(nginx, http_probe):
    url = nginx.url("/doc.xml", port="https")
    [a] = http_probe(url, env={"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"})
    assert a["error"].startswith(f"GET {url}: tls: certificate verify failed: "), a


# ---- through tinyproxy and dante ----

def test_https_through_an_http_proxy_tunnels_with_connect(nginx, tinyproxy, http_probe):
    url = nginx.url("/doc.xml", port="https", host=TEST_HOSTNAME)
    answers = http_probe(url, count=5, env={"HTTPS_PROXY": tinyproxy.url})
    for a in answers:
        _ok(a)
    # One tunnel, kept alive for every request.
    assert len({r["connection"] for r in nginx.requests(5)}) == 1
    assert f"CONNECT {TEST_HOSTNAME}:{nginx.ports['https']}" in tinyproxy.output()


def test_plain_http_through_an_http_proxy_is_sent_in_absolute_form(nginx, tinyproxy, http_probe):
    url = nginx.url("/doc.xml", host=ORIGIN_HOSTNAME)
    answers = http_probe(url, count=3, env={"http_proxy": tinyproxy.url})
    for a in answers:
        _ok(a)
    log = nginx.requests(3)
    assert len(log) == 3 and all("tinyproxy" in r["via"] for r in log), log
    assert f"GET {url}" in tinyproxy.output()


def test_loopback_is_never_proxied(nginx, tinyproxy, http_probe):
    env = {"HTTP_PROXY": tinyproxy.url, "HTTPS_PROXY": tinyproxy.url, "ALL_PROXY": tinyproxy.url}
    for a in http_probe(nginx.url("/doc.xml"), nginx.url("/doc.xml", host="localhost"),
                        nginx.url("/doc.xml", port="https"), env=env):
        _ok(a)
    log = nginx.requests(3)
    assert len(log) == 3 and all(r["via"] == "-" for r in log), log


def test_a_proxy_that_refuses_connect(nginx, tmp_path, http_probe):
    with Tinyproxy(tmp_path / "strict", connect_ports=[443]) as strict:
        url = nginx.url("/doc.xml", port="https", host=TEST_HOSTNAME)
        [a] = http_probe(url, env={"HTTPS_PROXY": strict.url})
    assert a["error"].startswith(f"GET {url}: proxy refused CONNECT: 403 "), a
    assert nginx.requests() == []


@pytest.mark.parametrize("scheme", ["socks5", "socks5h"])
@pytest.mark.parametrize("port", ["http", "https"])
def test_through_a_socks5_proxy(nginx, dante, http_probe, scheme, port):
    url = nginx.url("/doc.xml", port=port, host=TEST_HOSTNAME)
    # socks5: the probe resolves the name itself, so it needs the test names too.
    answers = http_probe(url, count=3, env={"ALL_PROXY": dante.url(scheme)}, names=scheme == "socks5")
    for a in answers:
        _ok(a)
    assert len({r["connection"] for r in nginx.requests(3)}) == 1


# ---- the tunnel's dialer through the same proxies ----

def _dial(cloud, url, env, names_from=None):
    args = [str(_tool("tunnel_probe")), "--probe", url, "--token", cloud.session["token"]]
    if names_from is not None:
        args = with_test_names(args, names_from.hosts_file)
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=30)
    return done.stdout.strip()


@pytest.mark.parametrize("scheme", ["ws", "wss"])
def test_tunnel_dials_through_tinyproxy(request, tinyproxy, test_ca, scheme):
    cloud = request.getfixturevalue("cloud" if scheme == "ws" else "tls_cloud")
    url = f"{scheme}://{TEST_HOSTNAME}:{cloud.port}/ws/egais"
    env = _clean_env(SSL_CERT_FILE=test_ca.ca_file, **{"http_proxy" if scheme == "ws" else "https_proxy": tinyproxy.url})
    assert _dial(cloud, url, env) == "probe ok=true status=0 err="
    assert f"CONNECT {TEST_HOSTNAME}:{cloud.port}" in tinyproxy.output()


@pytest.mark.parametrize("scheme", ["socks5", "socks5h"])
def test_tunnel_dials_through_dante(tls_cloud, dante, test_ca, scheme):
    url = f"wss://{TEST_HOSTNAME}:{tls_cloud.port}/ws/egais"
    env = _clean_env(SSL_CERT_FILE=test_ca.ca_file, ALL_PROXY=dante.url(scheme))
    assert _dial(tls_cloud, url, env, names_from=dante if scheme == "socks5" else None) == "probe ok=true status=0 err="
    assert re.search(rf"tcp/connect \[: .* -> .* 127\.0\.0\.1\.{tls_cloud.port}$", dante.output(), re.M)


def test_tunnel_dial_through_a_proxy_that_refuses_connect(cloud, tmp_path):
    with Tinyproxy(tmp_path / "strict", connect_ports=[443]) as strict:
        url = f"ws://{TEST_HOSTNAME}:{cloud.port}/ws/egais"
        out = _dial(cloud, url, _clean_env(http_proxy=strict.url))
    assert out.startswith("probe ok=false status=0 err=proxy refused CONNECT: 403 "), out
