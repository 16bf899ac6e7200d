"""Self-tests of the fake marking API: authentication, the journal of ingested items with its
duplicate counts, and the scripted answers that the agent's tests rely on."""

import http.client
import json

import pytest

from harness.http import request
from tools.sim.marking_cloud import KEG_TAP, VSKRYTIE, FakeMarkingCloud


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


def test_down_refuses_connections_and_up_serves_again_on_the_same_port(marking):
    port = marking.port
    marking.go_down()
    with pytest.raises(ConnectionRefusedError):
        post(marking, VSKRYTIE, opening("x"))
    marking.come_up()

    assert marking.port == port
    assert post(marking, VSKRYTIE, opening("x")).status == 200
