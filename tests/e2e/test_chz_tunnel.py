"""The cloud's marking requests through the tunnel to a running agent: signing a document,
status and sign-in on demand, online code checks on the CDN hosts (CertTK minted at start,
re-minted once after a rejection, the emergency pause) and the True API relay with its one
sign-in after a refused bearer."""

import base64
import json

import pytest

from chz_support import chz_env, csp_tools, true_api  # noqa: F401
from harness import load_yaml
from tools.sim.aloop import shared_loop
from tools.sim.cdn import CodeState, FakeCDNHost
from tools.sim.cms import verify_detached
from tools.sim.trueapi import CDN_INFO_PATH

GOOD, SOLD, EXPIRED = "0104600000000017215abc", "0104600000000017215sold", "0104600000000017215old"


@pytest.fixture
def cdn_hosts(true_api):
    """Two CDN hosts that accept the CertTKs the fake True API issued, every code known."""
    hosts = [FakeCDNHost(accept_key=true_api.accepts_cert_tk).start() for _ in range(2)]
    for h in hosts:
        h.set_code(GOOD, CodeState())
        h.set_code(SOLD, CodeState(sold=True))
        h.set_code(EXPIRED, CodeState(expireDate="2020-01-01"))
    yield hosts
    for h in hosts:
        h.stop()


def marking(tools, api, hosts=(), **extra):
    # A bearer that the True API never issued, valid for years: no sign-in at start, and the
    # first relayed call meets a 401.
    block = {"enabled": True, "inn": "7701234567", "cert_thumbprint": tools.thumbprint(), "cert_store": "u",
             "cryptopro_dir": str(tools.directory), "base_url": api.base, "bearer": "stale-bearer",
             "bearer_expires_at": "2099-01-01T00:00:00Z", "permissive_base_url": api.url,
             "cdn_info_url": api.url + CDN_INFO_PATH, "cdn_hosts": [h.url for h in hosts],
             "fiscal_drive_number": "9999078900001234", **extra}
    return {"chestnyznak": block}


def b64(data) -> str:
    return base64.b64encode(data.encode("utf-8") if isinstance(data, str) else data).decode("ascii")


def reply_json(answer):
    assert answer.type == "rpc_reply", answer
    return json.loads(answer.body)


def codes_check(cloud, *codes):
    return cloud.rpc("POST", "__codes_check", service="chz", timeout=20,
                     body=json.dumps({"codes": list(codes), "fiscalDriveNumber": ""}))


@pytest.fixture
def running(config_file, start_agent, cloud, csp_tools, true_api, cdn_hosts, chz_env):
    """A running agent with marking on; it has minted its CertTK and its tunnel is up."""
    tools = csp_tools()
    cfg = config_file(**marking(tools, true_api, cdn_hosts))
    proc = start_agent("run", "--config", cfg, env=chz_env)
    proc.wait_for_log(r"info  чз: CertTK выпущен \(permissive-access\)", timeout=30)
    cloud.wait_frame("ping", timeout=20)
    yield proc, cfg
    assert proc.stop() == 0
    for secret in true_api.tokens + true_api.cert_tks.items():
        assert secret not in proc.stderr + proc.stdout


def test_signs_a_document_and_reports_status_and_signs_in_on_demand(running, cloud, true_api, test_ca):
    doc = json.dumps({"inn": "7701234567", "action": "RETAIL", "products": [{"cis": GOOD}]}).encode()
    answer = cloud.rpc("POST", "__sign", service="chz", body_b64=b64(doc), timeout=20)
    assert answer.type == "rpc_reply" and answer.status == 200, answer
    assert answer.headers["Content-Type"] == "application/octet-stream"
    signature = answer.body
    assert shared_loop().run(verify_detached(signature, doc, test_ca.ca_file)).ok

    status = reply_json(cloud.rpc("GET", "__status", service="chz"))
    assert status["enabled"] is True and status["inn"] == "7701234567"
    assert status["bearer_valid_until"] == "2099-01-01T00:00:00Z"

    refreshed = reply_json(cloud.rpc("GET", "__refresh", service="chz", timeout=20))
    assert len(true_api.tokens) == 1 and refreshed["last_refresh_at"]

    bad = cloud.rpc("POST", "__sign", service="chz", body_b64=b64(b'{"inn": 7701234567}'))
    assert (bad.type, bad.code) == ("error", "sign_not_json")


def test_checks_codes_on_the_cdn_hosts_with_the_minted_cert_tk(running, cloud, true_api, cdn_hosts):
    proc, cfg = running
    result = reply_json(codes_check(cloud, GOOD, SOLD, EXPIRED))
    assert [(r["cis"], r["sellable"]) for r in result["Results"]] == [(GOOD, True), (SOLD, False), (EXPIRED, False)]
    assert result["ReqID"] == "req-1"
    check = cdn_hosts[0].code_checks()[-1]
    assert check.header("X-API-KEY") == true_api.cert_tks.items()[-1]
    assert json.loads(check.body) == {"codes": [GOOD, SOLD, EXPIRED], "fiscalDriveNumber": "9999078900001234",
                                      "inn": "7701234567"}
    assert cdn_hosts[1].code_checks() == []
    # The CertTK is stored wrapped, never in the clear.
    block = load_yaml(cfg)["chestnyznak"]
    assert block["cert_tk"].startswith("enc:v1:") and block["cert_tk_last_mint_at"]
    assert true_api.cert_tks.items()[-1] not in cfg.read_text(encoding="utf-8")


def test_a_rejected_cert_tk_is_reminted_once_and_a_failing_host_is_skipped(running, cloud, true_api, cdn_hosts):
    minted = len(true_api.cert_tks)
    cdn_hosts[0].reject_next = 1
    result = reply_json(codes_check(cloud, GOOD))
    assert [r["sellable"] for r in result["Results"]] == [True]
    assert len(true_api.cert_tks) == minted + 1
    assert cdn_hosts[0].code_checks()[-1].header("X-API-KEY") == true_api.cert_tks.items()[-1]

    cdn_hosts[0].set_mode("5xx")
    assert [r["cis"] for r in reply_json(codes_check(cloud, SOLD))["Results"]] == [SOLD]
    seen = len(cdn_hosts[0].code_checks())
    # The failed host now waits its turn; the next check goes straight to the other one.
    reply_json(codes_check(cloud, GOOD))
    assert len(cdn_hosts[0].code_checks()) == seen
    assert len(cdn_hosts[1].code_checks()) == 2


def test_the_emergency_answer_pauses_checks(running, cloud, cdn_hosts):
    cdn_hosts[0].set_mode("203")
    first = codes_check(cloud, GOOD)
    assert (first.type, first.code) == ("error", "codes_check_failed")
    assert first.message == "codes/check: 203 — аварийная ситуация, проверки приостановлены"
    asked = sum(len(h.requests) for h in cdn_hosts)
    cdn_hosts[0].set_mode("ok")
    again = codes_check(cloud, GOOD)
    assert again.message == first.message
    assert sum(len(h.requests) for h in cdn_hosts) == asked


def test_relays_to_the_true_api_signing_in_once_after_a_401(running, cloud, true_api):
    answer = cloud.rpc("GET", "lk/documents/list?limit=1", service="chz", timeout=20,
                       headers={"Accept": "text/csv", "authorization": "Bearer from-cloud", "X-Trace": "t-1"})
    assert answer.type == "rpc_reply" and answer.status == 200, answer
    echo = json.loads(answer.body)
    assert echo["method"] == "GET" and echo["path"] == "/api/v3/true-api/lk/documents/list?limit=1"
    assert echo["headers"]["Authorization"] == "Bearer " + true_api.tokens[-1]
    assert echo["headers"]["Accept"] == "text/csv" and echo["headers"]["X-Trace"] == "t-1"
    assert echo["body"] == ""
    assert "Connection" not in answer.headers and answer.headers["X-Echo"] == "1"
    assert len(true_api.sign_ins) == 1

    # A second 401 after the sign-in is relayed as it is.
    true_api.reject_bearer = 2
    refused = cloud.rpc("GET", "lk/documents/list", service="chz", timeout=20)
    assert refused.type == "rpc_reply" and refused.status == 401
    assert len(true_api.sign_ins) == 2


@pytest.mark.parametrize("target", [
    "http://127.0.0.1:{port}/api/v3/true-api/lk/x",   # in the clear
    "https://evil.example/api/v3/true-api/lk/x",      # not the operator's host
])
def test_a_whole_url_outside_the_operator_is_refused_before_any_connection(running, cloud, true_api, target):
    seen = len(true_api.requests)
    answer = cloud.rpc("GET", target.format(port=true_api.port), service="chz")
    assert (answer.type, answer.code) == ("error", "relay_failed")
    assert "отклонён" in answer.message
    assert len(true_api.requests) == seen



def test_sign_ins_on_demand_and_after_401s_at_once(running, cloud, true_api):
    ids = [cloud.send_rpc("GET", "__refresh", service="chz") for _ in range(3)]
    ids += [cloud.send_rpc("GET", f"lk/documents/{n}", service="chz") for n in range(3)]
    answers = [cloud.wait_answer(i, timeout=60) for i in ids]
    assert [a.type for a in answers] == ["rpc_reply"] * 6, answers
    assert all(a.status == 200 for a in answers[3:]), answers
    assert 3 <= len(true_api.sign_ins) <= 6
    # Whichever sign-in came last, the agent holds one bearer and uses it.
    used = {json.loads(cloud.rpc("GET", "lk/x", service="chz").body)["headers"]["Authorization"] for _ in range(2)}
    assert len(used) == 1 and used.pop()[len("Bearer "):] in true_api.tokens
