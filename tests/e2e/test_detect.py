"""`vorta-egais detect`: looking for the UTM on the standard loopback ports and one extra port."""

import socket
import time

import pytest

from harness import run_agent

STANDARD_PORTS = [8080, 8081, 8082, 8090, 8083, 9000, 80]
HEADER = ["Поиск УТМ:", ""]
NOT_FOUND = [
    "УТМ не обнаружен на стандартных портах.",
    "Если УТМ работает на нестандартном порту, попробуйте:",
    "  vorta-egais detect --port <N>",
]


def listening(port: int) -> bool:
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def standard_ports_free():
    busy = [p for p in STANDARD_PORTS if listening(p)]
    if busy:
        pytest.skip(f"something listens on standard UTM ports of this machine: {busy}")


def line(port: int, note: str, version: str = "") -> str:
    url = f"http://localhost:{port}"
    if version:
        return f"  ✓ {url:<25} {note}  v{version}"
    return f"    {url:<25} {note}"


def detect(*args):
    started = time.monotonic()
    r = run_agent(["detect", *map(str, args)], timeout=15)
    return r, time.monotonic() - started


def test_finds_the_utm_on_the_extra_port(agent_bin, utm):
    utm.set_version("<version>4.2.0</version>")
    r, _ = detect("--port", utm.port)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[:2] == HEADER
    body = lines[2:]
    assert len(body) == len(STANDARD_PORTS) + 2
    for port, text in zip(STANDARD_PORTS, body):
        assert text.startswith(("    ", "  ✓ ")) and f"http://localhost:{port} " in text
    assert body[-2] == line(utm.port, "УТМ найден", "4.2.0")
    assert body[-1] == ""
    assert r.stdout.endswith("\n\n")
    utm.wait_request("GET", "/info/version", timeout=1)


def test_nothing_found_exits_one(agent_bin, standard_ports_free):
    port = free_port()
    r, _ = detect("--port", port)
    assert r.returncode == 1
    expected = HEADER + [line(p, "порт закрыт") for p in STANDARD_PORTS + [port]] + [""] + NOT_FOUND
    assert r.stdout.splitlines() == expected
    assert r.stderr == ""


def test_a_standard_port_as_extra_is_probed_once(agent_bin, standard_ports_free):
    r, _ = detect("--port", 8080)
    assert r.returncode == 1
    assert r.stdout.splitlines()[2:2 + len(STANDARD_PORTS) + 1] == \
        [line(p, "порт закрыт") for p in STANDARD_PORTS] + [""]


@pytest.mark.parametrize("setup,note", [
    (lambda u: u.set_version(hang=True), "не отвечает по HTTP"),
    (lambda u: u.set_version("<!DOCTYPE html><html><body>" + "x" * 400 + "</body></html>"),
     "ответ не похож на УТМ"),
    (lambda u: u.set_version("1" * (10 << 20)), "ответ не похож на УТМ"),
    (lambda u: u.set_version("down", status=503), "HTTP 503"),
])
def test_what_other_servers_get(agent_bin, utm, setup, note):
    setup(utm)
    r, took = detect("--port", utm.port)
    extra = [ln for ln in r.stdout.splitlines() if f"http://localhost:{utm.port} " in ln]
    assert extra == [line(utm.port, note)]
    # Probes run side by side, each within its 2 s limit.
    assert took < 4.5
    if not any(listening(p) for p in STANDARD_PORTS):
        assert r.returncode == 1
        assert r.stdout.splitlines()[-3:] == NOT_FOUND


def test_bad_option_is_wrong_usage(agent_bin):
    r = run_agent(["detect", "--port", "eighty"])
    assert r.returncode == 2
    assert "additional candidate port to probe" in r.stderr
    assert r.stdout == ""
