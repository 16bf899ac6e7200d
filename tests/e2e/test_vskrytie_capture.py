"""Bottle-opening capture end to end: a till posts openings to `vorta-egais run` (EGAIS-only
setup) and the fake marking API receives them, at once or through the queue on disk, also across
an outage of the cloud and a SIGKILL of the agent."""

import json
import signal

import pytest

from harness import load_yaml
from localapi_client import request
from chz_support import marking  # noqa: F401
from tools.sim.marking_cloud import VSKRYTIE

CAPTURE = "/local/v1/vskrytie-capture"
STAMP = "22N00002NU5DBKYDOT17ID980726019019D8AF5E3E6C2B59E5F2A4A6C4E1B00A7DQZ"
LISTENING = r"localapi: слушатель запущен \(EGAIS-only, без ЧЗ\)"
QUEUED = {"accepted": True, "verdict": "queued", "source": "queue"}


@pytest.fixture
def agent(config_file, start_agent, marking, tmp_path):
    """Factory: agent() starts `vorta-egais run` with the marking API at `marking` (the same
    configuration file every time) and gives the process and the local API's port."""
    cfg = config_file(advanced={"no_utm": True}, chestnyznak={"inn": "7700000000"},
                      cloud_chz={"base_url": marking.url, "auth_secret": marking.secret})
    port = int(load_yaml(cfg)["local_api"]["addr"].rsplit(":", 1)[1])

    def start():
        proc = start_agent("run", "--config", cfg)
        proc.wait_for_log(LISTENING, timeout=15)
        return proc, port

    return start


def opening(key, **extra):
    body = {"exciseStamp": STAMP, "productId": "p-1", "ean": "4600000000011", "tareVolumeMl": 700,
            "station": "бар-1", "user": "Анна", "openedAtUtc": "2026-01-02T10:00:00Z", "idempotencyKey": key}
    body.update(extra)
    return body


def record_of(cloud, body):
    """What the cloud must receive for `body`: the till's fields with the shop's identifiers."""
    return {"companyId": cloud.session["company_id"], "inn": "7700000000", "fsrarId": cloud.session["fsrar_id"],
            "exciseStamp": body["exciseStamp"], "productId": body["productId"], "ean": body["ean"],
            "tareVolumeMl": body["tareVolumeMl"], "station": body["station"], "user": body["user"],
            "openedAtUtc": body["openedAtUtc"], "idempotencyKey": body["idempotencyKey"]}


def test_an_opening_posted_while_the_cloud_is_up_arrives_at_once(agent, marking, cloud):
    proc, port = agent()
    body = opening("k-1")

    answer = request(port, "POST", CAPTURE, body)

    assert (answer.status, answer.json()) == (200, {"accepted": True, "verdict": "opened", "source": "cloud"})
    assert answer.headers["Content-Type"] == "application/json"
    d = marking.opening("k-1")
    assert d is not None and d.count == 1 and d.json == record_of(cloud, body)


def test_an_opening_posted_while_the_cloud_is_down_is_queued_and_arrives_when_it_is_back(agent, marking, cloud):
    proc, port = agent()
    marking.go_down()
    body = opening("k-2", kind="keg")

    answer = request(port, "POST", CAPTURE, body)

    assert (answer.status, answer.json()) == (200, QUEUED)
    proc.wait_for_log(r"warn  localapi: синхронная отправка вскрытия не удалась — ставим в очередь  err=")
    marking.come_up()
    # The queue is sent at every tick (30 s) and whenever something joins it: a second opening
    # that the cloud refuses once at the till brings the loop round now.
    marking.script(VSKRYTIE, 503, keys={"k-2b"}, times=1)
    assert request(port, "POST", CAPTURE, opening("k-2b")).json() == QUEUED
    d = marking.wait_opening("k-2")
    assert d.json == {**record_of(cloud, body), "kind": "keg"}
    assert marking.wait_opening("k-2b").count == 1


def test_a_sigkill_right_after_the_queued_answer_loses_nothing(agent, marking, cloud, tmp_path):
    proc, port = agent()
    marking.go_down()
    bodies = [opening(f"kill-{n}", printedSerial="12345678901", exciseStamp="") for n in range(3)]
    for body in bodies:
        assert request(port, "POST", CAPTURE, body).json() == QUEUED
    proc.send_signal(signal.SIGKILL)
    proc.wait()

    marking.come_up()
    proc, _ = agent()
    for body in bodies:
        d = marking.wait_opening(body["idempotencyKey"])
        want = record_of(cloud, body)
        want["printedSerial"] = "123 45678901"
        assert d.json == {k: want[k] for k in ("companyId", "inn", "fsrarId", "exciseStamp", "printedSerial",
                                               "productId", "ean", "tareVolumeMl", "station", "user",
                                               "openedAtUtc", "idempotencyKey")}
        proc.wait_for_log(rf"info  chzcloud: вскрытие доставлено  doc_id={body['idempotencyKey']}$")
    assert not list((tmp_path / "chz_push_queue" / "chz_push").glob("*.json"))


def test_the_shops_identifiers_are_read_from_the_file_at_every_opening(agent, marking, tmp_path):
    proc, port = agent()
    cfg = tmp_path / "vorta-egais.yaml"
    cfg.write_text(cfg.read_text().replace('inn: "7700000000"', 'inn: "7800000000"'))

    assert request(port, "POST", CAPTURE, opening("k-3")).status == 200

    assert marking.opening("k-3").json["inn"] == "7800000000"


def test_refused_openings_get_their_answers_and_nothing_is_sent(agent, marking):
    proc, port = agent()
    cases = [
        ({"exciseStamp": STAMP.lower()}, 400, "invalid excise stamp format"),
        ({"printedSerial": "123  45678901"}, 400, "invalid printed serial format"),
        ({"productId": "p"}, 400, "exciseStamp or printedSerial is required"),
    ]
    for body, status, error in cases:
        answer = request(port, "POST", CAPTURE, body)
        assert (answer.status, answer.json()) == (status, {"error": error})
    assert request(port, "POST", CAPTURE, "{").json() == {"error": "invalid json"}
    assert request(port, "GET", CAPTURE).status == 405
    assert not [r for r in marking.requests.items() if r.path_only == VSKRYTIE]


def test_without_a_usable_queue_directory_openings_are_unavailable_for_the_run(agent, marking, tmp_path):
    (tmp_path / "chz_push_queue").write_text("a file where the queue belongs")
    proc, port = agent()

    answer = request(port, "POST", CAPTURE, opening("k-4"))

    assert (answer.status, answer.json()) == (503, {"error": "vskrytie unavailable"})
    assert "chzcloud: не удалось инициализировать очередь push" in proc.stderr
    assert marking.opening("k-4") is None
