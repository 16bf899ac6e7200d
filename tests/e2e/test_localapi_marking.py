"""The local API's marking routes against the fake local marking module, served by the
localapi_probe harness (the local API with a real module client, without the rest of the agent):
the single-code check, the sold register, and the offline tier of the
code-check ladder."""

import os
import time
from pathlib import Path

import pytest

from harness import AgentProcess
from localapi_client import request
from tools.sim.httpserver import Answer
from tools.sim.lmchz import SELL, RETURN, OUT_CHECK, FakeLmchz

REPO_ROOT = Path(__file__).resolve().parents[2]
CODE = "0104600000000017215abcdef"
GS = "\x1d"


@pytest.fixture
def probe_bin() -> Path:
    """VORTA_LOCALAPI_PROBE_BIN, else localapi_probe beside VORTA_EGAIS_BIN, else in build/."""
    agent = os.environ.get("VORTA_EGAIS_BIN")
    default = Path(agent).parent / "localapi_probe" if agent else REPO_ROOT / "build" / "localapi_probe"
    path = Path(os.environ.get("VORTA_LOCALAPI_PROBE_BIN", default))
    if not path.is_file():
        pytest.skip(f"localapi_probe not found at {path}: build it or point VORTA_LOCALAPI_PROBE_BIN at it")
    return path


@pytest.fixture
def module():
    with FakeLmchz(username="lm-user", password="lm-pass") as fake:
        yield fake


@pytest.fixture
def local_api(probe_bin, tmp_path, module):
    """Factory: local_api(*extra_args) starts the probe against `module`; gives the plain port."""
    started = []

    def start(*extra, password="lm-pass"):
        proc = AgentProcess(["--dir", tmp_path, "--lmchz", module.url, "--lmchz-user", "lm-user",
                             "--lmchz-password", password, "--fdn", "FN-0001", *extra],
                            cwd=tmp_path, binary=probe_bin).start()
        started.append(proc)
        return int(proc.wait_for_stdout(r"^plain 127\.0\.0\.1:(\d+)$").group(1))

    yield start
    for proc in started:
        proc.stop()


def test_lmchz_check_asks_the_module_with_its_login(local_api, module):
    port = local_api()
    module.set_code(CODE, blocked=True)
    answer = request(port, "POST", "/local/v1/lmchz-check", {"ki": CODE + GS + "tail"})
    assert answer.status == 200
    body = answer.json()
    assert (body["verdict"], body["offlineFact"]) == ("forbidden", True)
    assert body["checkedAt"].endswith("Z")
    seen = module.wait_request(OUT_CHECK)
    assert FakeLmchz.cis_list(seen) == [CODE], "the part before the separator only"
    assert seen.header("X-ClientId") == "FN-0001"


def test_a_refused_login_gives_unknown(local_api, module):
    port = local_api(password="wrong")
    body = request(port, "POST", "/local/v1/lmchz-check", {"ki": CODE}).json()
    assert (body["verdict"], body["offlineFact"]) == ("unknown", False)


def test_sales_and_returns_reach_the_register_and_its_later_answers(local_api, module):
    port = local_api("--online-wait-ms", "1000")
    assert request(port, "POST", "/local/v1/chz-sold", {"cisList": [CODE + GS + "tail"]}).json() == \
        {"ok": True, "relayed": True}
    assert FakeLmchz.cis_list(module.wait_request(SELL)) == [CODE]
    assert module.sold() == {CODE}

    checked = request(port, "POST", "/local/v1/codes-check", {"codes": [CODE]}).json()
    assert checked["tier"] == "offline"
    assert checked["results"][0]["sold"] is True and checked["results"][0]["status"] == 41

    assert request(port, "POST", "/local/v1/chz-returned", {"cisList": [CODE]}).json()["relayed"] is True
    module.wait_request(RETURN)
    checked = request(port, "POST", "/local/v1/codes-check", {"codes": [CODE]}).json()
    result = checked["results"][0]
    assert (checked["tier"], result["sellable"], result["status"]) == ("offline", True, 1)
    assert result["inst"] == "lm-sim-1" and result["version"] == "42" and result["reqId"]

    mark = module.requests.mark()
    assert request(port, "POST", "/local/v1/chz-sold", {"cisList": []}).json()["relayed"] is False
    assert len(module.requests.items(mark)) == 0, "an empty list is not sent"


def test_a_module_that_fails_is_not_relayed_to_and_a_slow_one_is_cut_off(local_api, module):
    port = local_api("--online-wait-ms", "300")
    module.set_answer(SELL, Answer(status=503))
    assert request(port, "POST", "/local/v1/chz-sold", {"cisList": [CODE]}).json() == {"ok": True, "relayed": False}

    module.set_answer(OUT_CHECK, Answer(delay=3.0, body=b"{}"))
    t0 = time.monotonic()
    checked = request(port, "POST", "/local/v1/codes-check", {"codes": [CODE]}).json()
    took = time.monotonic() - t0
    assert checked["tier"] == "degrade"
    assert 0.25 < took < 2.0, took
