"""Kegs connected to taps and poured, end to end: the local API served by the localapi_probe
harness with the real keg registry file and the real marking cloud client (its push queue on
disk, its queue loop running), against the fake marking cloud, without the rest of the agent
(test_chz_startup.py meets the same route through `run`)."""

import json
from pathlib import Path

import pytest

from harness import AgentProcess
from harness.waiting import wait_until
from localapi_client import request
from machine_secret import unwrap_bytes
from test_localapi_marking import probe_bin  # noqa: F401  (a fixture)
from tools.sim.marking_cloud import FakeMarkingCloud

GS = "\x1d"
KI = "0104600000000035215keg0001"
CIS = KI + GS + "93dGFpbA"


@pytest.fixture
def cloud():
    with FakeMarkingCloud() as fake:
        yield fake


@pytest.fixture
def probe(probe_bin, tmp_path, cloud):  # noqa: F811
    """The local API with the keg registry in tmp_path/stores and the marking cloud client, whose
    queue loop flushes every 100 ms; gives (process, port, stores directory)."""
    stores = tmp_path / "stores"
    stores.mkdir()
    proc = AgentProcess(["--dir", tmp_path, "--stores", stores, "--cloud", cloud.url, "--cloud-secret", cloud.secret,
                         "--inn", "7700000000", "--queue-tick-ms", "100", "--online-wait-ms", "300"],
                        cwd=tmp_path, binary=probe_bin).start()
    port = int(proc.wait_for_stdout(r"^plain 127\.0\.0\.1:(\d+)$").group(1))
    yield proc, port, stores
    proc.stop()


def registry(stores: Path) -> dict:
    return json.loads(unwrap_bytes((stores / "chz_kegs.json").read_bytes()))["kegs"]


def queued(stores: Path) -> list:
    return sorted(p.name for p in (stores / "chz_push_queue").rglob("*.json"))


def pour(port: int, order: str, litres: float, tap: str = "tap-5") -> dict:
    return request(port, "POST", "/local/v1/keg-pour-notify",
                   {"orderId": order, "chequeId": "1", "rows": [{"tapId": tap, "cis": "", "liters": litres}]}).json()


def wait_confirmed(stores: Path, litres: float) -> None:
    """Until the registry records that the cloud has the keg's total: nothing is left to send."""
    wait_until(lambda: registry(stores)[CIS].get("syncedPouredL") == litres, what=f"{litres} l confirmed")


def test_a_keg_is_registered_at_once_and_its_pours_are_delivered_once(probe, cloud):
    _, port, stores = probe
    answer = request(port, "POST", "/local/v1/keg-tap", {"code": GS + "]C1" + CIS, "tapId": "tap-5"})

    # No code check is configured: the keg goes on its tap unchecked ("degraded"), and the cloud
    # answers with the keg's volume.
    assert answer.status == 200
    assert answer.json() == {"ok": True, "keg": {
        "cis": CIS, "gtin": "04600000000035", "tapId": "tap-5", "volumeL": 30, "pouredL": 0, "status": "on_tap",
        "permissiveReqId": "", "permissiveReqTimestamp": ""}, "degraded": True}
    sent = cloud.wait_keg_tap(CIS).json
    assert (sent["inn"], sent["ki"], sent["tapId"]) == ("7700000000", KI, "tap-5")
    assert sent["verdict"] == {"sellable": False, "degraded": True, "reqId": "", "reqTimestamp": ""}
    assert queued(stores) == []

    assert pour(port, "o1", 2.5) == {"rows": [{"warn": False, "exceeded": False, "remainingL": 27.5}]}
    cloud.wait_poured(CIS, 2.5)
    wait_confirmed(stores, 2.5)
    assert pour(port, "o2", 1) == {"rows": [{"warn": False, "exceeded": False, "remainingL": 26.5}]}
    assert pour(port, "o2", 1) == {"rows": [{"warn": False, "exceeded": False, "remainingL": 26.5}]}, "a repeat"
    cloud.wait_poured(CIS, 3.5)
    wait_confirmed(stores, 3.5)

    assert cloud.pour_rows(CIS) == [2.5, 3.5], "each total once"
    assert cloud.poured(CIS) == 3.5
    assert cloud.duplicates() == 0 and not cloud.violations.items()


def test_with_the_cloud_down_the_keg_is_queued_and_delivered_once_when_it_is_back(probe, cloud):
    proc, port, stores = probe
    cloud.go_down()
    answer = request(port, "POST", "/local/v1/keg-tap", {"code": CIS, "tapId": "tap-5"})

    assert answer.status == 200
    body = answer.json()
    assert (body["ok"], body["degraded"], body["queued"]) == (True, True, True)
    assert (body["keg"]["volumeL"], body["keg"]["gtin"]) == (0, "04600000000035"), "volume unknown until the cloud"
    assert queued(stores) == ["0104600000000035215keg0001-93dGFpbA.json"]
    proc.wait_for_log(r"localapi: синхронная регистрация кеги не удалась — ставим в очередь")
    assert pour(port, "o1", 4) == {"rows": [{"warn": False, "exceeded": False, "remainingL": 0}]}
    assert registry(stores)[CIS]["pouredL"] == 4

    cloud.come_up()
    tapped = cloud.wait_keg_tap(CIS)
    cloud.wait_poured(CIS, 4)
    wait_confirmed(stores, 4)
    wait_until(lambda: queued(stores) == [], what="the queued keg tap deleted")

    assert tapped.count == 1 and tapped.json["cis"] == CIS
    assert cloud.pour_rows(CIS) == [4]
    assert cloud.draft(CIS)["pouredL"] == 4 and cloud.draft(CIS)["tapId"] == "tap-5"
    assert cloud.duplicates() == 0 and not cloud.violations.items()
