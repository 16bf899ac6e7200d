"""The whole agent as a shop meets it, with the real binary and the simulator: a shop set up from
nothing that checks codes at its till, the same shop restarted while the True API is down, a
relay-mode agent that borrows its CertTK from the marking cloud, and the marking service switched
off under a running agent."""

import json
from pathlib import Path

import pytest

from chz_support import chz_env, csp_tools, marking, true_api  # noqa: F401
from harness import load_yaml, run_agent
from harness.waiting import wait_until
from localapi_client import request
from test_configure import CODE, cloud_port_443, wizard_env  # noqa: F401
from tools.sim import merge, write_config
from tools.sim.agentconfig import free_ports
from tools.sim.cdn import CodeState, FakeCDNHost

GOOD = "0104600000000017215abc"
SOLD = "0104600000000017215sold"
# Paces of the marking service for tests: the bearer loop's pass and the first CDN refresh.
FAST_MARKING = {"VORTA_EGAIS_CHZ_REFRESH_TICK_MS": "100", "VORTA_EGAIS_CHZ_CDN_FIRST_DELAY_MS": "100"}


@pytest.fixture
def cdn_hosts(true_api):
    """Two CDN hosts that know GOOD and SOLD and accept the CertTKs the True API issued; the True
    API lists them."""
    hosts = [FakeCDNHost(accept_key=true_api.accepts_cert_tk).start() for _ in range(2)]
    for h in hosts:
        h.set_code(GOOD, CodeState())
        h.set_code(SOLD, CodeState(sold=True))
    true_api.cdn_info = {"hosts": [h.url for h in hosts]}
    yield hosts
    for h in hosts:
        h.stop()


@pytest.fixture
def run_env(chz_env, true_api):
    return {**chz_env, **FAST_MARKING, "VORTA_EGAIS_CHZ_CDN_INFO_HOST": true_api.url}


def edit_config(path: Path, overrides):
    """Changes keys of a configuration file that the agent wrote, every other value kept."""
    write_config(path, merge(load_yaml(path), overrides))


def codes_check(port, *codes):
    answer = request(port, "POST", "/local/v1/codes-check", {"codes": list(codes), "fiscalDriveNumber": ""},
                     timeout=10)
    assert answer.status == 200, answer
    return answer.json()


def sellable(answer):
    return {r["cis"]: r["sellable"] for r in answer["results"]}


def test_a_shop_from_nothing_then_a_restart_with_the_true_api_down(
        tmp_path, cloud, wizard_env, marking, csp_tools, true_api, cdn_hosts, run_env, start_agent):
    cfg = tmp_path / "vorta-egais.yaml"
    # The wizard activates the agent without a UTM.
    r = run_agent(["configure", "--config", cfg, "--no-utm"], stdin=f"{CODE}\n2\nn\n", env=wizard_env, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    # The shop's marking cloud knows the new session; the agent is told where that cloud is.
    marking.session_tokens.update(cloud.tokens)
    plain, tls = free_ports(2)
    edit_config(cfg, {"advanced": {"heartbeat_s": 1}, "local_api": {"tls_addr": f"127.0.0.1:{tls}"},
                      "cloud_chz": {"base_url": marking.url}})

    tools = csp_tools()
    r = run_agent(["start", "chz", "--config", cfg, "--csp-dir", tools.directory, "--sandbox",
                   "--local-api-addr", f"127.0.0.1:{plain}"], env=run_env, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "✓ Служба «Честный знак» активирована." in r.stdout
    block = load_yaml(cfg)["chestnyznak"]
    bearer = true_api.tokens[-1]

    proc = start_agent("run", "--config", cfg, env=run_env)
    proc.wait_for_log(r"ЧЗ marking подсистема включена  addr=127\.0\.0\.1:\d+ mode=full cloud=true lmchz=false",
                      timeout=30)
    ping = cloud.wait_frame("ping", timeout=20, pred=lambda f: f.data["health"].get("chestnyznak_enabled") is True)
    assert ping.data["health"]["chestnyznak_bearer_valid_until"] == block["bearer_expires_at"]

    # The CertTK is minted with the shop's certificate and handed to the marking cloud.
    upload = marking.certtk_uploads.wait_for(timeout=30)
    assert upload["accessToken"] == true_api.cert_tks.items()[-1]
    assert (upload["inn"], upload["readBearer"]) == (block["inn"], bearer)
    # The CDN hosts are chosen and kept.
    proc.wait_for_log(r"чз: список CDN обновлён  hosts=2", timeout=30)
    stored = wait_until(lambda: load_yaml(cfg)["chestnyznak"].get("cdn_hosts"), what="the stored CDN hosts")
    assert sorted(stored) == sorted(h.url for h in cdn_hosts)
    # The till gets the catalogue and its codes checked online.
    catalogue = wait_until(lambda: (c := request(plain, "GET", "/local/v1/catalog").json())["version"] and c,
                           what="the catalogue at the till")
    assert catalogue["version"] == "demo-1"
    answer = codes_check(plain, GOOD, SOLD)
    assert answer["tier"] == "online", answer
    assert sellable(answer) == {GOOD: True, SOLD: False}
    assert proc.stop() == 0
    minted = true_api.cert_tks.items()

    # Restarted while the True API is down: the stored CertTK and hosts answer the first check.
    true_api.stop()
    since = [len(h.code_checks()) for h in cdn_hosts]
    proc = start_agent("run", "--config", cfg, env=run_env)
    proc.wait_for_log(r"ЧЗ marking подсистема включена", timeout=30)
    answer = codes_check(plain, GOOD)
    assert answer["tier"] == "online", answer
    checks = [c for h, n in zip(cdn_hosts, since) for c in h.code_checks()[n:]]
    assert checks and {c.header("X-API-KEY") for c in checks} == {minted[-1]}
    assert true_api.cert_tks.items() == minted
    assert proc.stop() == 0
    for secret in [bearer, *minted]:
        assert secret not in proc.stderr


def test_relay_mode_borrows_the_certtk_from_the_marking_cloud(config_file, start_agent, marking, true_api, cdn_hosts,
                                                             run_env):
    token = "sim-certtk-relay-7701234567"
    true_api.cert_tks.append(token)  # issued to the shop's full-mode agent, which uploaded it
    marking.certtk = {"accessToken": token, "expiresAt": "2099-01-01T00:00:00Z", "readBearer": "",
                      "bearerExpiresAt": "", "expired": False}
    cfg = config_file(chestnyznak={"mode": "relay", "inn": "7701234567"},
                      cloud_chz={"base_url": marking.url, "auth_secret": marking.secret})
    plain = int(load_yaml(cfg)["local_api"]["addr"].rsplit(":", 1)[1])
    proc = start_agent("run", "--config", cfg, env=run_env)
    proc.wait_for_log(r"ЧЗ marking подсистема включена  addr=\S+ mode=relay cloud=true lmchz=false", timeout=30)
    proc.wait_for_log(r"info  чз: CertTK получен из облака \(relay\)  expires_at=2099-01-01T00:00:00Z", timeout=20)
    proc.wait_for_log(r"чз: список CDN обновлён  hosts=2", timeout=20)
    pull = marking.requests.wait_for(lambda r: r.path_only.endswith("/certtk") and r.method == "GET")
    assert "inn=7701234567" in pull.path

    answer = codes_check(plain, GOOD)
    assert answer["tier"] == "online", answer
    assert {c.header("X-API-KEY") for h in cdn_hosts for c in h.code_checks()} == {token}
    # A relay agent never signs anything and has no tunnel.
    assert len(true_api.sign_ins) == 0 and marking.certtk_uploads.items() == []
    assert "режим ЧЗ-relay — WSS-туннель не используется" in proc.stderr
    assert proc.stop() == 0
    assert token not in proc.stderr


def test_stop_chz_under_a_running_agent_switches_the_marking_requests_off(config_file, start_agent, cloud, run_env):
    cfg = config_file(advanced={"no_utm": True},
                      chestnyznak={"enabled": True, "inn": "7701234567", "bearer": "held-bearer",
                                   "bearer_expires_at": "2099-01-01T00:00:00Z"})
    proc = start_agent("run", "--config", cfg, env=run_env)
    cloud.wait_frame("ping", timeout=20, pred=lambda f: f.data["health"].get("chestnyznak_enabled") is True)
    status = cloud.rpc("GET", "__status", service="chz")
    assert status.type == "rpc_reply" and json.loads(status.body)["enabled"] is True

    r = run_agent(["stop", "chz", "--config", cfg])
    assert r.returncode == 0, r.stderr
    since = cloud.mark()
    cloud.wait_frame("ping", timeout=10, since=since,
                     pred=lambda f: f.data["health"].get("chestnyznak_enabled") is not True)
    answer = cloud.rpc("GET", "__status", service="chz")
    assert (answer.type, answer.code) == ("error", "chz_disabled")
    assert proc.stop() == 0
    assert "held-bearer" not in proc.stderr
