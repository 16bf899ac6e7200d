"""`vorta-egais run` as a user runs it, against the fake UTM and cloud: the start-up messages and
exit codes for configurations that cannot be used, the modes (no UTM, marking relay), the UTM
check at start, RPCs from the cloud answered from the UTM, the document cache that cannot be
created, the health pings, and the stop on a signal."""

import os
import re
import signal
import time

import pytest

from harness import run_agent
from machine_secret import wrap_string
from tools.sim import Answer
from tools.sim.listing import opt_out_listing

LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (debug|info |warn |error) ")
NOT_FOUND = ("Не удалось запустить: файл конфигурации не найден или повреждён — {path}\n"
             "Сначала запустите 'vorta-egais configure'.\n")
FOREIGN = "Учётные данные агента зашифрованы DPAPI на другом компьютере и недоступны."
STOPPED = r"info  агент остановлен$"
DOC = '<?xml version="1.0" encoding="UTF-8"?><WayBill_v4 id="R-1">накладная</WayBill_v4>'


def logged_lines(text: str):
    return [line for line in text.splitlines() if LOG_LINE.match(line)]


def stop_and_time(proc, sig=signal.SIGINT):
    """Sends `sig` and gives (exit code, seconds until the process ended)."""
    t0 = time.monotonic()
    proc.send_signal(sig)
    code = proc.wait(10)
    return code, time.monotonic() - t0


@pytest.fixture
def run(config_file, start_agent):
    """Factory: run(**overrides) starts `vorta-egais run` on a fresh configuration."""

    def start(**overrides):
        return start_agent("run", "--config", config_file(**overrides))

    return start


# ---- configurations that cannot be used ----

def test_without_a_session_token_nothing_starts(config_file, agent_bin, utm, cloud):
    cfg = config_file(session={"token": ""})
    res = run_agent(["run", "--config", cfg], binary=agent_bin)
    assert res.returncode == 2
    lines = res.stderr.splitlines()
    assert len(lines) == 2, res.stderr
    assert "vorta-egais configure" in lines[1]
    # Nothing went through the logger, and nobody outside was contacted.
    assert not logged_lines(res.stderr)
    assert res.stdout == ""
    assert not utm.requests.items() and not cloud.handshakes.items()


@pytest.mark.parametrize("case", ["missing", "damaged", "a directory", "empty token blob"])
def test_unusable_configuration_file(tmp_path, agent_bin, case):
    path = tmp_path / "vorta-egais.yaml"
    if case == "damaged":
        path.write_text("utm_url: [\"http://127.0.0.1:1\"\nsession: {token: x\n", encoding="utf-8")
    elif case == "a directory":
        path.mkdir()
    elif case == "empty token blob":
        # Not a configuration problem: "enc:v1:" alone is the protected form of the empty value,
        # so this is an agent that was never set up.
        path.write_text('session:\n  token: "enc:v1:"\n', encoding="utf-8")
    res = run_agent(["run", "--config", path], binary=agent_bin)
    assert res.returncode == 2
    if case == "empty token blob":
        assert len(res.stderr.splitlines()) == 2 and "vorta-egais configure" in res.stderr
    else:
        assert res.stderr == NOT_FOUND.format(path=path)
    assert not logged_lines(res.stderr)


def test_token_protected_on_another_computer(config_file, agent_bin, cloud):
    foreign = wrap_string(cloud.session["token"], machine_id="0123456789abcdef0123456789abcdef")
    cfg = config_file(session={"token": foreign})
    res = run_agent(["run", "--config", cfg], binary=agent_bin)
    assert res.returncode == 2
    lines = res.stderr.splitlines()
    assert len(lines) == 3, res.stderr
    assert lines[1] == FOREIGN
    assert "vorta-egais configure" in lines[2]
    assert not logged_lines(res.stderr)
    assert not cloud.handshakes.items()


def test_token_protected_on_this_computer_logs_in(run, cloud):
    # The same blob format with this computer's identity: the agent reads it and logs in with
    # the plain token (so the foreign case above fails for the right reason).
    proc = run(session={"token": wrap_string(cloud.session["token"])})
    conn = cloud.wait_connected()
    assert conn.handshake.header("Authorization") == "Bearer " + cloud.session["token"]
    assert proc.stop() == 0


def test_other_secret_from_another_computer_does_not_stop_the_start(run, cloud):
    foreign = wrap_string("shared", machine_id="0123456789abcdef0123456789abcdef")
    proc = run(local_api={"shared_secret": foreign})
    cloud.wait_connected()
    assert proc.stop() == 0


# ---- start-up, modes ----

def test_start_up_lines(run, utm, cloud, tmp_path):
    proc = run()
    proc.wait_for_log(r"info  запуск агента  version=0\.6\.0$")
    proc.wait_for_log(rf"info  конфигурация загружена  utm_url={re.escape(utm.url)} tunnel_pool_size=1 "
                      r"connection_id=conn-0001 fsrar_id=030000000001$")
    proc.wait_for_log(r"info  УТМ доступен  version=4\.2\.0$")
    proc.wait_for_log(rf"info  docqueue: кэш инициализирован  dir={re.escape(str(tmp_path / 'opt-out-cache'))}$")
    cloud.wait_connected()
    assert (tmp_path / "opt-out-cache").is_dir()
    assert proc.stop() == 0


def test_no_utm_mode_never_calls_the_utm(run, utm, cloud):
    utm.put_doc("WayBill_v4", "N-1", DOC)
    proc = run(advanced={"no_utm": True})
    proc.wait_for_log(r"info  УТМ не используется \(--no-utm / relay\) — EGAIS/УТМ-машинерия пропущена$")
    cloud.wait_connected()
    # Two pings a heartbeat apart: no check, re-check, listing or push reached the UTM meanwhile.
    first = cloud.wait_frame("ping", timeout=5)
    second = cloud.wait_frame("ping", timeout=5, since=cloud.frames.items().index(first) + 1)
    for ping in (first, second):
        health = ping.data["health"]
        assert health["utm_reachable"] is False
        assert "utm_version" not in health
        assert health["opt_out_queue_depth"] == 0 and "opt_out" not in health
    assert not utm.requests.items()
    assert not [f for f in cloud.frames if f.type == "doc_push"]
    assert "УТМ доступен" not in proc.stderr
    assert proc.stop() == 0


def test_relay_mode_never_dials_the_tunnel(run, utm, cloud):
    proc = run(chestnyznak={"mode": "relay"})
    proc.wait_for_log(r"info  режим ЧЗ-relay — WSS-туннель не используется$")
    proc.wait_for_log(r"info  УТМ не используется \(--no-utm / relay\)")
    time.sleep(1.5)  # longer than the configured reconnect pause: a dial would have shown by now
    assert not cloud.handshakes.items()
    assert not utm.requests.items()
    assert "подключение к облаку" not in proc.stderr
    code, took = stop_and_time(proc)
    assert code == 0 and took < 2
    assert logged_lines(proc.stderr)[-1].endswith("info  агент остановлен")


# ---- the UTM ----

def test_utm_down_at_start_then_rpcs_follow_its_state(run, utm, cloud):
    utm.go_down()
    proc = run()
    proc.wait_for_log(rf"warn  УТМ недоступен при старте  url={re.escape(utm.url)} err=.+")
    cloud.wait_connected()
    ping = cloud.wait_frame("ping", timeout=5)
    assert ping.data["health"]["utm_reachable"] is False and "utm_version" not in ping.data["health"]

    answer = cloud.rpc("GET", "/info/version", service="utm")
    assert answer.is_error and answer.code == "utm_unreachable"
    assert answer.message

    utm.come_up()
    answer = cloud.rpc("GET", "/info/version", service="utm")
    assert answer.type == "rpc_reply" and answer.status == 200
    assert answer.body == b"4.2.0"
    assert proc.stop() == 0


def test_utm_that_does_not_answer_at_start_delays_the_start_by_its_deadline_only(run, utm, cloud):
    utm.set_version(hang=True)
    t0 = time.monotonic()
    proc = run()
    proc.wait_for_log(r"warn  УТМ недоступен при старте  url=.+ err=.+", timeout=10)
    cloud.wait_connected()
    assert time.monotonic() - t0 < 6
    assert proc.stop() == 0


def test_rpc_is_answered_from_the_utm(run, utm, cloud):
    utm.put_doc("WayBill_v4", "R-1", DOC)
    utm.set_answer("POST", "/opt/in/QueryNATTN",
                   Answer(201, b"<ok/>", {"Content-Type": "application/xml", "x-reply-id": "r-77"}))
    run()
    cloud.wait_connected()

    answer = cloud.rpc("GET", "/opt/out/WayBill_v4/R-1", service="utm")
    assert answer.type == "rpc_reply" and answer.status == 200
    assert answer.body == DOC.encode("utf-8")
    assert answer.headers["X-Doc-Id"] == "R-1"
    assert answer.headers["Content-Type"].startswith("application/xml")
    assert "X-Served-From-Cache" not in answer.headers

    # A body goes to the UTM decoded; a non-200 status is an answer, not an error.
    since = len(utm.requests)
    answer = cloud.rpc("POST", "/opt/in/QueryNATTN?x=1", body="<q>запрос</q>",
                       headers={"Content-Type": "application/xml"})
    assert answer.type == "rpc_reply" and answer.status == 201
    assert answer.headers["X-Reply-Id"] == "r-77" and answer.body == b"<ok/>"
    req = utm.wait_request("POST", "/opt/in/QueryNATTN", since=since)
    assert req.body == "<q>запрос</q>".encode("utf-8")
    assert req.path == "/opt/in/QueryNATTN?x=1"


def test_answer_on_a_quiet_tunnel_is_not_held_back(run, utm, cloud):
    # A 10 KiB answer leaves the agent as several socket writes; on a quiet connection the last
    # one must not wait for the cloud's delayed acknowledgement (some 40 ms each time).
    utm.put_doc("WayBill_v4", "L-1", "x" * 10240)
    run()
    cloud.wait_connected()
    took = []
    for _ in range(9):
        t0 = time.monotonic()
        assert cloud.rpc("GET", "/opt/out/WayBill_v4/L-1").status == 200
        took.append(time.monotonic() - t0)
    assert sorted(took)[4] < 0.02, [f"{t * 1000:.1f} ms" for t in took]


def test_rpc_with_a_broken_body_never_reaches_the_utm(run, utm, cloud):
    run(advanced={"no_utm": True})
    cloud.wait_connected()
    answer = cloud.rpc("POST", "/opt/in/x", service="utm", body_b64="@@not base64@@")
    assert answer.is_error and answer.code == "bad_body_b64"
    answer = cloud.rpc("GET", "/info/version", service="UTM")
    assert answer.is_error and answer.code == "unknown_service"
    assert not utm.requests.items()


# ---- the document cache and the health pings ----

def test_cache_that_cannot_be_created_leaves_the_agent_working(run, utm, cloud, tmp_path):
    # A regular file where the cache directory belongs: creating it fails even for root.
    (tmp_path / "opt-out-cache").write_text("not a directory")
    utm.put_doc("WayBill_v4", "C-1", DOC)
    proc = run()
    proc.wait_for_log(rf"warn  docqueue: не удалось инициализировать кэш  "
                      rf"dir={re.escape(str(tmp_path / 'opt-out-cache'))} err=.+")
    cloud.wait_connected()
    # The scraper still lists; nothing is pushed without a cache; the pings say so.
    ping = cloud.wait_frame("ping", timeout=10, pred=lambda f: f.data["health"]["opt_out_queue_depth"] == 1)
    assert "doc_cache_undelivered" not in ping.data["health"]
    assert cloud.rpc("GET", "/opt/out/WayBill_v4/C-1").status == 200
    assert not [f for f in cloud.frames if f.type == "doc_push"]
    assert (tmp_path / "opt-out-cache").read_text() == "not a directory"
    assert proc.stop() == 0


def test_ping_before_the_first_listing_reports_no_documents(run, utm, cloud):
    utm.put_doc("WayBill_v4", "P-1", DOC)
    utm.put_doc("Ticket", "P-2", "<Ticket/>")
    # Every listing (of both documents) takes three heartbeats to come.
    listing = opt_out_listing([utm.doc_url("WayBill_v4", "P-1"), utm.doc_url("Ticket", "P-2")])
    utm.set_answer("GET", "/opt/out", Answer(200, listing, {"Content-Type": "application/xml"}, delay=3.0))
    run()
    cloud.wait_connected()
    early = cloud.wait_frame("ping", timeout=5)
    assert early.data["health"]["opt_out_queue_depth"] == 0
    assert "opt_out" not in early.data["health"]
    assert early.data["health"]["utm_reachable"] is True
    assert early.data["health"]["utm_version"] == "4.2.0"
    assert early.data["health"]["agent_version"] == "0.6.0"
    later = cloud.wait_frame("ping", timeout=15, pred=lambda f: f.data["health"]["opt_out_queue_depth"] == 2)
    assert {e["doc_id"] for e in later.data["health"]["opt_out"]} == {"P-1", "P-2"}


# ---- stop ----

@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_while_connected_stops_cleanly_within_a_second(run, cloud, sig):
    proc = run()
    conn = cloud.wait_connected()
    cloud.wait_frame("ping", timeout=5)
    code, took = stop_and_time(proc, sig)
    assert code == 0
    assert took < 1.5, f"stopped after {took:.2f} s"
    assert "\nПолучен сигнал остановки\n" in proc.stderr
    assert logged_lines(proc.stderr)[-1].endswith("info  агент остановлен")
    assert "принудительная остановка" not in proc.stderr
    assert conn.wait_closed(5) is not None


def test_stop_while_utm_requests_hang(run, utm, cloud):
    proc = run()
    cloud.wait_connected()
    # From now on both the scraper's listing and an RPC wait for a UTM that never answers.
    utm.set_answer("GET", "/opt/out", Answer(200, b"", {}, hang=True))
    utm.set_answer("GET", "/opt/in/slow", Answer(200, b"", {}, hang=True))
    since = len(utm.requests)
    cloud.send_rpc("GET", "/opt/in/slow")
    utm.wait_request("GET", "/opt/in/slow", since=since)
    utm.wait_request("GET", "/opt/out", since=since, timeout=5)
    code, took = stop_and_time(proc)
    assert code == 0 and took < 1.5, f"exit {code} after {took:.2f} s"
    assert "принудительная остановка" not in proc.stderr
    # The stop line is the last one, even at level debug with tasks cut short.
    assert logged_lines(proc.stderr)[-1].endswith("info  агент остановлен"), proc.stderr


def test_further_signals_during_the_stop_do_not_end_it_sooner(run, cloud):
    proc = run()
    cloud.wait_connected()
    # Signals keep coming, every millisecond, until the process has ended: whatever the stop
    # takes, later ones land while it runs.
    sigs = [signal.SIGINT, signal.SIGTERM]
    sent = 0
    while proc.running and sent < 5000:
        try:
            os.kill(proc.pid, sigs[sent % 2])
        except ProcessLookupError:
            break
        sent += 1
        time.sleep(0.001)
    assert proc.wait(10) == 0
    assert sent >= 2
    assert proc.stderr.count("Получен сигнал остановки") == 1
    assert logged_lines(proc.stderr)[-1].endswith("info  агент остановлен")
