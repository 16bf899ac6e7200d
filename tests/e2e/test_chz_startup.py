"""The marking start-up of `vorta-egais run`: with marking set up the local API serves its
marking routes over its stores, the catalogue and stock polls feed them from the marking cloud,
and the start-up's last line says what came up (mode, cloud link, offline level)."""

import json
import re
from urllib.parse import parse_qs, urlsplit

import pytest

from harness import load_yaml
from harness.waiting import wait_until
from localapi_client import request
from tools.sim.agentconfig import free_local_api
from chz_support import chz_env, csp_tools, marking, true_api  # noqa: F401
from tools.sim.marking_cloud import CATALOG, CERTTK, DEMO_KEG_CIS, OSTATKI

STARTED = r"info  ЧЗ marking подсистема включена  addr=(\S+) mode=(\w+) cloud=(\w+) lmchz=(\w+)$"
NO_CERTTK_LOOP = "info  чз marking: цикл CertTK не запущен (нет сертификата/облака для режима)  mode="


@pytest.fixture
def agent(config_file, start_agent, marking):
    """Factory: agent(**overrides) writes the configuration (marking on, no UTM, both listeners on
    free ports, the marking cloud linked unless overridden) and gives a function that starts
    `run` on it (with `env` added to its environment) and waits for the start-up's last line,
    giving (process, plain port, TLS port)."""

    def make(env=None, **overrides):
        keys = {"advanced": {"no_utm": True}, "local_api": free_local_api(),
                "chestnyznak": {"enabled": True, "inn": "7701234567"},
                "cloud_chz": {"base_url": marking.url, "auth_secret": marking.secret,
                              "catalog_poll_interval_s": 1, "ostatki_poll_interval_s": 1}}
        for key, value in overrides.items():
            keys[key] = {**keys.get(key, {}), **value} if isinstance(value, dict) else value
        cfg = config_file(**keys)
        local = load_yaml(cfg)["local_api"]
        plain, tls = (int(local[k].rsplit(":", 1)[1]) for k in ("addr", "tls_addr"))

        def start():
            proc = start_agent("run", "--config", cfg, env=env)
            proc.wait_for_log(STARTED, timeout=20)
            return proc, plain, tls

        return start

    return make


def started_line(proc):
    return re.search(STARTED, proc.stderr, re.M).groups()


def catalogue(port):
    answer = request(port, "GET", "/local/v1/catalog")
    assert answer.status == 200, answer
    return answer.json()


def query(req):
    return parse_qs(urlsplit(req.path).query, keep_blank_values=True)


def test_marking_routes_are_served_and_the_catalogue_outlives_the_cloud(agent, marking, cloud):
    start = agent()
    proc, plain, tls = start()
    addr, mode, cloud_linked, lmchz = started_line(proc)
    assert (addr, mode, cloud_linked, lmchz) == (f"127.0.0.1:{plain}", "full", "true", "false")
    # Without a certificate "full" mode has no CertTK source; the CDN loop runs all the same.
    assert NO_CERTTK_LOOP + "full" in proc.stderr

    ent = request(plain, "GET", "/local/v1/entitlements").json()
    assert ent["chz"] == {"enabled": True, "cloudAuth": True}
    assert ent["mode"] == "full" and ent["egais"]["utmReachable"] is False

    pulled = wait_until(lambda: (c := catalogue(plain))["version"] == "demo-1" and c, what="the pulled catalogue")
    assert [p["productGuid"] for p in pulled["products"]] == [p["productGuid"] for p in marking.catalog["products"]]
    assert request(tls, "GET", "/local/v1/catalog", tls=True).json() == pulled
    catalog_pull = query(marking.requests.wait_for(lambda r: r.path_only == CATALOG))
    assert catalog_pull == {"inn": ["7701234567"], "connectionId": [cloud.session["connection_id"]]}
    assert query(marking.requests.wait_for(lambda r: r.path_only == OSTATKI))["inn"] == ["7701234567"]
    # The draught dishes' kegs are in the registry.
    kegs = request(plain, "GET", "/local/v1/kegs").json()
    assert sorted(k["cis"] for k in kegs["kegs"]) == sorted(d["kegCis"] for d in marking.catalog["draft"])
    assert proc.stop() == 0

    # A restart while the cloud is down serves the stored catalogue.
    marking.go_down()
    proc, plain, _ = start()
    assert catalogue(plain) == pulled
    assert proc.stop() == 0


@pytest.mark.parametrize("lmchz, warned, flag", [
    ({"enabled": True, "endpoint": ""}, False, "false"),
    ({"enabled": True, "endpoint": "127.0.0.1:1"}, True, "true"),
    ({"enabled": False, "endpoint": "127.0.0.1:1"}, False, "false"),
])
def test_the_offline_level_comes_up_with_an_endpoint_even_when_the_module_is_down(agent, lmchz, warned, flag):
    proc, _, _ = agent(lmchz=lmchz)()
    assert started_line(proc)[3] == flag
    unreachable = "warn  lmchz: модуль недоступен при старте (офлайн-уровень будет пробовать на лету)  err="
    assert (unreachable in proc.stderr) == warned
    assert proc.stop() == 0


def test_relay_without_a_cloud_link_starts_no_certtk_loop(agent):
    proc, plain, _ = agent(chestnyznak={"enabled": False, "mode": "relay"}, cloud_chz={"base_url": ""})()
    assert started_line(proc)[1:3] == ("relay", "false")
    assert NO_CERTTK_LOOP + "relay" in proc.stderr
    # The local API answers with its marking routes over empty stores.
    assert catalogue(plain) == {"version": "", "fetchedAt": "", "products": []}
    assert request(plain, "GET", "/local/v1/entitlements").json()["chz"]["enabled"] is True
    assert proc.stop() == 0


def attribution(port, qty):
    answer = request(port, "POST", "/local/v1/gtin-attribution", {"productGuid": "p-vodka", "qty": qty})
    assert answer.status == 200, answer
    return [(a["gtin"], a["qty"]) for a in answer.json()["allocations"]]


def test_a_stock_snapshot_that_contains_a_deduction_does_not_subtract_it_twice(agent, marking):
    proc, plain, _ = agent()()
    wait_until(lambda: catalogue(plain)["version"] == "demo-1", what="the catalogue")
    stock = wait_until(lambda: (a := attribution(plain, 100)) and a, what="the first stock snapshot")
    assert stock == [("04600000000011", 12), ("04600000000028", 3)]

    sale = {"orderId": "o-1", "chequeId": "c-1", "positions": [{"gtin": "04600000000011", "qty": 2}]}
    assert request(plain, "POST", "/local/v1/deduction-notify", sale).json() == {"ok": True, "replay": False}
    assert attribution(plain, 100)[0] == ("04600000000011", 10)

    # The cloud's next figure already contains the sale; two polls later it has been reconciled.
    marking.set_ostatki({"04600000000011": 10, "04600000000028": 3})
    seen = len(marking.requests.items())
    wait_until(lambda: sum(r.path_only == OSTATKI for r in marking.requests.items()[seen:]) >= 2,
               what="two stock polls")
    assert attribution(plain, 100) == [("04600000000011", 10), ("04600000000028", 3)]
    assert proc.stop() == 0


def test_pours_at_the_till_reach_the_marking_cloud(agent, marking):
    proc, plain, _ = agent(env={"VORTA_EGAIS_CHZ_QUEUE_TICK_MS": "100"})()
    wait_until(lambda: request(plain, "GET", "/local/v1/kegs").json()["kegs"], what="the keg from the catalogue")
    pour = {"orderId": "o-7", "chequeId": "c-7", "rows": [{"tapId": "tap-1", "cis": "", "liters": 0.1},
                                                          {"tapId": "tap-1", "cis": "", "liters": 0.2}]}
    assert request(plain, "POST", "/local/v1/keg-pour-notify", pour).status == 200
    # The registry's exact total goes out: 0.1 + 0.2 litres is 0.3, not 0.30000000000000004.
    assert marking.pour_batches.wait_for(timeout=10) == [{"cis": DEMO_KEG_CIS, "pouredL": 0.3}]
    assert proc.stop() == 0


def test_a_minted_certtk_is_kept_when_the_marking_cloud_refuses_it(agent, marking, csp_tools, true_api, chz_env,
                                                                   tmp_path):
    tools = csp_tools()
    marking.script(CERTTK, 500, {"error": "down for maintenance"})
    proc, _, _ = agent(env=chz_env, chestnyznak={
        "cert_thumbprint": tools.thumbprint(), "cert_store": "u", "cryptopro_dir": str(tools.directory),
        "base_url": true_api.base, "bearer": "held", "bearer_expires_at": "2099-01-01T00:00:00Z",
        "permissive_base_url": true_api.url})()
    proc.wait_for_log(r"warn  chzcloud: push CertTK не удался  err=.*status 500", timeout=30)
    upload = marking.requests.wait_for(lambda r: r.path_only == CERTTK and r.method == "POST")
    assert json.loads(upload.body)["accessToken"] == true_api.cert_tks.items()[-1]
    stored = wait_until(lambda: load_yaml(tmp_path / "vorta-egais.yaml")["chestnyznak"].get("cert_tk"), what="the stored CertTK")
    assert stored.startswith("enc:v1:")
    assert proc.stop() == 0
    assert true_api.cert_tks.items()[-1] not in proc.stderr


def test_a_keg_tapped_at_the_till_is_registered_with_the_marking_cloud(agent, marking):
    proc, plain, _ = agent()()
    keg = "0104600000000035215keg0001\x1d93dGFpbA"
    answer = request(plain, "POST", "/local/v1/keg-tap", {"code": keg, "tapId": "tap-5"}, timeout=10)
    # No CertTK and no local module: the keg goes on its tap unchecked.
    assert answer.status == 200 and answer.json()["ok"] is True and answer.json()["degraded"] is True, answer
    assert marking.wait_keg_tap(keg).json["tapId"] == "tap-5"
    kegs = request(plain, "GET", "/local/v1/kegs").json()["kegs"]
    assert {k["cis"]: k["tapId"] for k in kegs}[keg] == "tap-5"
    assert proc.stop() == 0
