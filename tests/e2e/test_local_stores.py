"""The catalogue, balance and keg routes of the local API over the stores' real files, served by
the localapi_probe harness (the local API with its stores, until the run command's marking start-up
opens them): what a till gets, what is on disk, and what survives a restart or a damaged file."""

import json
import os
import signal
from pathlib import Path

import pytest

from harness import AgentProcess
from localapi_client import request
from machine_secret import unwrap_bytes, wrap_bytes
from test_localapi_marking import probe_bin  # noqa: F401  (a fixture)

CATALOG = {
    "version": "v3",
    "fetchedAt": "2026-12-15T09:00:00Z",
    "products": [{"productGuid": "beer", "gtins": ["B", "A"], "productGroup": "beer", "mode": "SCAN",
                  "block": False}],
    "draft": [{"dishGuid": "d1", "portionMl": 500, "tapId": "t1", "kegCis": "K1", "kegGtin": "04600000000011",
               "kegVolumeL": 50, "pouredL": 0}],
}
# Lots A (older, 3 units) and B (10 units), as a reconciliation leaves them.
BALANCE = {"schema": 2, "company": "shop-1", "seq": 2, "seeded": True,
           "lots": {"A": {"qty": 3, "seq": 1, "cloud": 3, "cloud_seen": True},
                    "B": {"qty": 10, "seq": 2, "cloud": 10, "cloud_seen": True}}}
KEGS = {"schema": 1, "kegs": {"K1": {"cis": "K1", "gtin": "04600000000011", "tapId": "t1", "volumeL": 50,
                                     "pouredL": 0, "status": "on_tap", "permissiveReqId": "",
                                     "permissiveReqTimestamp": "", "tappedAt": "2026-12-15T08:00:00Z"}}}


@pytest.fixture
def stores(probe_bin, tmp_path):  # noqa: F811
    """Factory: stores() starts the probe with its stores in tmp_path/stores; gives (process, port)."""
    started = []
    directory = tmp_path / "stores"
    directory.mkdir()

    def start(company="shop-1"):
        proc = AgentProcess(["--dir", tmp_path, "--stores", directory, "--company", company],
                            cwd=tmp_path, binary=probe_bin).start()
        started.append(proc)
        return proc, int(proc.wait_for_stdout(r"^plain 127\.0\.0\.1:(\d+)$").group(1))

    start.dir = directory
    yield start
    for proc in started:
        if proc.running:
            proc.stop()


def put(directory: Path, name: str, doc: dict, *, wrapped: bool = True, machine_id=None) -> None:
    data = json.dumps(doc).encode()
    (directory / name).write_bytes(wrap_bytes(data, machine_id) if wrapped else data)


def stored(directory: Path, name: str) -> dict:
    path = directory / name
    assert path.stat().st_mode & 0o777 == 0o600
    return json.loads(unwrap_bytes(path.read_bytes()))


def test_catalogue_attribution_and_deduction_survive_a_restart(stores):
    put(stores.dir, "chz_catalog.json", CATALOG, wrapped=False)  # plain JSON is read as well
    put(stores.dir, "chz_balance.json", BALANCE)
    proc, port = stores()

    assert request(port, "GET", "/local/v1/catalog").json() == CATALOG
    proposal = request(port, "POST", "/local/v1/gtin-attribution", {"productGuid": "beer", "qty": 5}).json()
    assert proposal == {"allocations": [{"gtin": "A", "qty": 3}, {"gtin": "B", "qty": 2}], "shortfall": 0,
                        "remainders": [{"gtin": "B", "qty": 8}, {"gtin": "A", "qty": 0}]}
    notice = {"orderId": "o1", "chequeId": "c1", "positions": proposal["allocations"]}
    assert request(port, "POST", "/local/v1/deduction-notify", notice).json() == {"ok": True, "replay": False}

    on_disk = stored(stores.dir, "chz_balance.json")
    assert {g: lot["qty"] for g, lot in on_disk["lots"].items()} == {"A": 0, "B": 8}
    assert on_disk["dedup_keys"] == ["o1/c1"]
    assert sorted(on_disk["deductions"]) == ["A", "B"]

    proc.send_signal(signal.SIGKILL)
    proc.wait()
    _, port = stores()
    assert request(port, "GET", "/local/v1/catalog").json() == CATALOG
    assert request(port, "POST", "/local/v1/deduction-notify", notice).json() == {"ok": True, "replay": True}
    again = request(port, "POST", "/local/v1/gtin-attribution", {"productGuid": "beer", "qty": 9}).json()
    assert again == {"allocations": [{"gtin": "B", "qty": 8}], "shortfall": 1,
                     "remainders": [{"gtin": "B", "qty": 0}, {"gtin": "A", "qty": 0}]}


def test_pours_are_counted_once_across_a_restart(stores):
    put(stores.dir, "chz_kegs.json", KEGS)
    proc, port = stores()
    pour = {"orderId": "o7", "chequeId": "c1", "rows": [{"tapId": "t1", "cis": "", "liters": 45}]}
    first = {"rows": [{"warn": True, "exceeded": False, "remainingL": 5}]}
    assert request(port, "POST", "/local/v1/keg-pour-notify", pour).json() == first

    proc.send_signal(signal.SIGKILL)
    proc.wait()
    _, port = stores()
    assert request(port, "POST", "/local/v1/keg-pour-notify", pour).json() == first, "a repeat adds nothing"
    more = {"orderId": "o8", "chequeId": "c1", "rows": [{"tapId": "t1", "cis": "", "liters": 10.5}]}
    assert request(port, "POST", "/local/v1/keg-pour-notify", more).json() == {
        "rows": [{"warn": True, "exceeded": True, "remainingL": 0}]}
    kegs = request(port, "GET", "/local/v1/kegs").json()["kegs"]
    assert [(k["cis"], k["pouredL"], k["status"]) for k in kegs] == [("K1", 55.5, "on_tap")]
    assert stored(stores.dir, "chz_kegs.json")["pourDedupKeys"] == ["o7/c1", "o8/c1"]


@pytest.mark.parametrize("name,empty", [
    ("chz_balance.json", {"allocations": [], "shortfall": 2, "remainders": [{"gtin": "B", "qty": 0},
                                                                            {"gtin": "A", "qty": 0}]}),
    ("chz_kegs.json", {"kegs": []}),
])
@pytest.mark.parametrize("damage", ["broken JSON", "another computer"])
def test_a_damaged_or_foreign_file_is_moved_aside(stores, name, empty, damage):
    put(stores.dir, "chz_catalog.json", CATALOG)
    doc = BALANCE if name == "chz_balance.json" else KEGS
    if damage == "broken JSON":
        (stores.dir / name).write_bytes(wrap_bytes(json.dumps(doc).encode()[:-1]))
    else:
        put(stores.dir, name, doc, machine_id="another-computer")
    original = (stores.dir / name).read_bytes()
    proc, port = stores()

    if name == "chz_balance.json":
        answer = request(port, "POST", "/local/v1/gtin-attribution", {"productGuid": "beer", "qty": 2}).json()
    else:
        answer = request(port, "GET", "/local/v1/kegs").json()
    assert answer == empty
    assert (stores.dir / (name + ".bad")).read_bytes() == original
    assert not (stores.dir / name).exists()
    proc.wait_for_log("повреждённый файл — переношу в карантин и начинаю заново")


def test_a_balance_of_another_company_is_reset_at_once(stores):
    put(stores.dir, "chz_balance.json", BALANCE)
    proc, _ = stores(company="shop-2")
    proc.wait_for_log("balance: смена организации — сбрасываю остатки предыдущего тенанта")
    on_disk = stored(stores.dir, "chz_balance.json")
    assert on_disk["company"] == "shop-2"
    assert on_disk["lots"] == {}
    assert not os.path.exists(stores.dir / "chz_balance.json.bad")
