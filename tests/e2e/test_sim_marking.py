"""Self-tests of the fake marking API: authentication, the journal of ingested items with its
duplicate counts, and the scripted answers that the agent's tests rely on."""

import http.client
import json

import pytest

from harness.http import request
from tools.sim.marking_cloud import CATALOG, KEG_POURS, KEG_TAP, OSTATKI, VSKRYTIE, FakeMarkingCloud


def opening(key, **extra):
    body = {"companyId": "c", "inn": "7700000000", "fsrarId": "f", "exciseStamp": "", "printedSerial": "123 45678901",
            "productId": "p", "ean": "e", "tareVolumeMl": 500, "station": "s", "user": "u",
            "openedAtUtc": "2026-01-01T00:00:00Z", "idempotencyKey": key}
    body.update(extra)
    return body


@pytest.fixture
def marking():
    with FakeMarkingCloud(session_tokens=("tok-1",)) as fake:
        yield fake


def post(fake, path, body, secret=None, raw=None):
    headers = {"Content-Type": "application/json", "X-Agent-Secret": fake.secret if secret is None else secret}
    return request("POST", fake.url + path, raw if raw is not None else json.dumps(body), headers)


def test_bootstrap_hands_out_the_secret_for_a_known_session_token_only(marking):
    ok = request("POST", marking.url + "/api/agent/chz/bootstrap", None,
                 {"Accept": "application/json", "Authorization": "Bearer tok-1"})
    bad = request("POST", marking.url + "/api/agent/chz/bootstrap", None, {"Authorization": "Bearer other"})

    assert (ok.status, json.loads(ok.body)) == (200, {"ok": True, "secret": marking.secret})
    assert bad.status == 401
    assert marking.bootstraps == 2


def test_requests_without_the_agent_secret_are_refused(marking):
    assert post(marking, VSKRYTIE, opening("k"), secret="wrong").status == 401
    assert request("GET", marking.url + "/api/agent/chz/catalog").status == 401
    assert marking.unauthorized == 2 and not marking.openings


def test_openings_are_kept_once_per_key_with_a_count_of_copies(marking):
    first = post(marking, VSKRYTIE, opening("k-1"))
    post(marking, VSKRYTIE, opening("k-1"))
    post(marking, VSKRYTIE, opening("k-1", user="other"))

    assert json.loads(first.body) == {"ingested": True, "verdict": "opened", "markId": "mark-k-1"}
    d = marking.wait_opening("k-1")
    assert d.count == 3 and d.bodies_differ and d.json["user"] == "u"
    assert marking.duplicates() == 2
    assert not marking.violations.items()


def test_the_wire_record_is_checked_key_by_key(marking):
    body = opening("k-2", kind="")
    body = {"inn": body.pop("inn"), **body}  # out of order, and an empty kind written

    post(marking, VSKRYTIE, body)

    faults = " ".join(marking.violations.items())
    assert "out of order" in faults and "vskrytie.kind: empty value written" in faults


def test_scripted_rejections_apply_to_their_keys_and_times(marking):
    marking.script(VSKRYTIE, 422, {"error": "malformed"}, keys={"bad"})
    marking.script(VSKRYTIE, 503, times=1)

    assert post(marking, VSKRYTIE, opening("good")).status == 503
    assert post(marking, VSKRYTIE, opening("good")).status == 200
    assert post(marking, VSKRYTIE, opening("bad")).status == 422
    assert marking.opening_keys() == {"good"}


def test_a_cut_answer_breaks_off_after_the_status_but_the_item_was_taken(marking):
    marking.script(VSKRYTIE, 200, keys={"cut"}, ingest=True, cut=True)
    conn = http.client.HTTPConnection("127.0.0.1", marking.port, timeout=5)
    conn.request("POST", VSKRYTIE, json.dumps(opening("cut")),
                 {"Content-Type": "application/json", "X-Agent-Secret": marking.secret})
    resp = conn.getresponse()

    assert resp.status == 200
    with pytest.raises(http.client.IncompleteRead):
        resp.read()
    assert marking.wait_opening("cut").count == 1


def test_keg_taps_and_pours_are_recorded(marking):
    tap = {"inn": "7700000000", "cis": "0104600000000035215abc\x1d93xyz", "ki": "0104600000000035215abc",
           "tapId": "tap-1", "connectDate": "2026-01-01T00:00:00Z",
           "verdict": {"sellable": True, "degraded": False, "reqId": "r-1", "reqTimestamp": "1"}}

    answer = json.loads(post(marking, KEG_TAP, tap).body)
    post(marking, "/api/agent/chz/keg-pours", {"rows": [{"cis": tap["cis"], "pouredL": 1.5}]})

    assert answer["keg"]["gtin"] == "04600000000035" and answer["keg"]["permissiveReqId"] == "r-1"
    assert marking.wait_keg_tap(tap["cis"]).count == 1
    assert marking.pour_batches.wait_for() == [{"cis": tap["cis"], "pouredL": 1.5}]
    assert not marking.violations.items()


def get(fake, path):
    resp = request("GET", fake.url + path, None, {"Accept": "application/json", "X-Agent-Secret": fake.secret})
    assert resp.status == 200
    return json.loads(resp.body)


def test_the_demo_content_has_products_with_several_gtins_and_kegs_on_taps(marking):
    catalog = get(marking, CATALOG)
    ostatki = get(marking, OSTATKI)

    assert all(len(p["gtins"]) >= 2 for p in catalog["products"])
    assert {d["tapId"] for d in catalog["draft"]} == {"tap-1", "tap-2"}
    for dish in catalog["draft"]:
        assert list(dish) == ["dishGuid", "portionMl", "tapId", "tapName", "kegCis", "kegGtin", "kegVolumeL",
                              "pouredL", "permissiveReqId", "permissiveReqTimestamp"]
        assert dish["kegCis"].startswith("01" + dish["kegGtin"]) and "\x1d" in dish["kegCis"]
    assert ostatki["refreshedAt"].endswith("Z") and ostatki["rows"][0] == {"gtin": "04600000000011", "qty": 12}


def test_catalogue_and_stock_are_scripted_per_test(marking):
    marking.set_catalog_version("v-2")
    marking.add_product("p-cider", ["04600000000080", "04600000000097"], group="cider", kind="bottle", volume_ml=330)
    marking.set_group_policy("cider", "SKIP", block=True, deadline="2025-01-01")
    marking.put_keg_on_tap("keg-new", "tap-1", keg_gtin="04600000000035", keg_volume_l=20, poured_l=1.5,
                           permissive_req_id="r-9", permissive_req_timestamp="2026-12-01T10:00:00Z")
    marking.take_keg_off_tap(marking.catalog["draft"][0]["kegCis"])  # the stout on tap-2
    marking.set_ostatki({"04600000000080": 4, "04600000000097": 0}, refreshed_at="2026-12-17T08:00:00Z")

    catalog = get(marking, CATALOG)
    assert catalog["version"] == "v-2"
    assert catalog["products"][-1] == {
        "productGuid": "p-cider", "gtins": ["04600000000080", "04600000000097"], "productGroup": "cider",
        "modeOverride": None, "blockOverride": None, "productKind": "bottle", "containerVolumeMl": 330}
    assert catalog["groupPolicy"][-1] == {"productGroup": "cider", "mode": "SKIP", "block": True,
                                          "serializationDeadline": "2025-01-01"}
    # tap-1's demo keg was replaced by the new one; the stout was taken off.
    assert catalog["draft"] == [{
        "dishGuid": "d-tap-1", "portionMl": 500, "tapId": "tap-1", "kegCis": "keg-new", "kegGtin": "04600000000035",
        "kegVolumeL": 20, "pouredL": 1.5, "permissiveReqId": "r-9", "permissiveReqTimestamp": "2026-12-01T10:00:00Z"}]
    assert get(marking, OSTATKI) == {"refreshedAt": "2026-12-17T08:00:00Z",
                                     "rows": [{"gtin": "04600000000080", "qty": 4}, {"gtin": "04600000000097", "qty": 0}]}


def test_a_tapped_keg_goes_on_its_tap_and_delivered_pours_become_its_total(marking):
    marking.set_keg_volume("04600000000042", 25)
    cis = "0104600000000042215new\x1d93tail"
    tap = {"inn": "7700000000", "cis": cis, "ki": "0104600000000042215new", "tapId": "tap-2",
           "connectDate": "2026-01-01T00:00:00Z",
           "verdict": {"sellable": True, "degraded": False, "reqId": "r-2", "reqTimestamp": "2026-01-01T00:00:00Z"}}

    keg = json.loads(post(marking, KEG_TAP, tap).body)["keg"]
    assert keg == {"cis": cis, "gtin": "04600000000042", "tapId": "tap-2", "volumeL": 25, "pouredL": 0,
                   "permissiveReqId": "r-2", "permissiveReqTimestamp": "2026-01-01T00:00:00Z"}
    dish = marking.draft(cis)
    assert (dish["tapId"], dish["kegVolumeL"], dish["pouredL"], dish["permissiveReqId"]) == ("tap-2", 25, 0, "r-2")
    assert [d["tapId"] for d in marking.catalog["draft"]].count("tap-2") == 1, "the stout left tap-2"

    post(marking, KEG_POURS, {"rows": [{"cis": cis, "pouredL": 2.5}, {"cis": "unknown", "pouredL": 1}]})
    post(marking, KEG_POURS, {"rows": [{"cis": cis, "pouredL": 1.0}]})  # a late, smaller total
    assert marking.wait_poured(cis, 2.5)[0] == {"cis": cis, "pouredL": 2.5}
    assert marking.poured(cis) == 2.5 and marking.pour_rows(cis) == [2.5, 1.0]
    assert marking.poured("unknown") is None

    # Tapped again (on another tap): the poured litres the cloud knows stay with the keg.
    again = json.loads(post(marking, KEG_TAP, dict(tap, tapId="tap-3")).body)["keg"]
    assert (again["tapId"], again["pouredL"]) == ("tap-3", 2.5)
    assert marking.wait_keg_tap(cis).count == 2

    # Pours that reach the cloud before their keg's tap (it came back between the two requests)
    # count once the keg is tapped.
    late = "0104600000000042215late\x1d93tail"
    post(marking, KEG_POURS, {"rows": [{"cis": late, "pouredL": 4}]})
    tapped = json.loads(post(marking, KEG_TAP, dict(tap, cis=late, ki="0104600000000042215late", tapId="tap-4")).body)
    assert tapped["keg"]["pouredL"] == 4 and marking.poured(late) == 4
    assert not marking.violations.items()


def test_down_refuses_connections_and_up_serves_again_on_the_same_port(marking):
    port = marking.port
    marking.go_down()
    with pytest.raises(ConnectionRefusedError):
        post(marking, VSKRYTIE, opening("x"))
    marking.come_up()

    assert marking.port == port
    assert post(marking, VSKRYTIE, opening("x")).status == 200
