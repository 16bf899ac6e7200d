"""Self-tests of the fake cloud's control API (session renewal and activation)."""

import json

import pytest
import websockets

from harness.http import request
from harness.wsclient import WsClient
from tools.sim import expiry, oversize_body, session_response
from tools.sim.schema import RFC3339_UTC

JSON = {"Content-Type": "application/json", "Accept": "application/json"}


def post(cloud, path, body, headers=JSON):
    resp = request("POST", cloud.control_url + path, json.dumps(body) if isinstance(body, dict) else body,
                   headers)
    return resp.status, resp.body


def tunnel_admits(cloud, token):
    try:
        WsClient(cloud.tunnel_url, [("Authorization", f"Bearer {token}")]).connect().close()
    except websockets.InvalidStatusCode:
        return False
    return True


def test_renewal_of_a_known_token_issues_one_the_tunnel_admits(cloud):
    old = cloud.session["token"]

    status, body = post(cloud, "/rotate-egais-token", {"token": old, "agent_version": "0.6.0"})

    answer = json.loads(body)
    assert status == 200
    assert list(answer) == ["valid", "token", "connection_id", "expires_at"]
    assert answer["valid"] is True and answer["token"] != old
    assert RFC3339_UTC.match(answer["expires_at"])
    assert tunnel_admits(cloud, answer["token"])
    assert cloud.rotate.wait_request().json == {"token": old, "agent_version": "0.6.0"}


def test_renewal_carries_the_pool_when_one_is_set(cloud):
    cloud.rotate_pool = [{"url": "ws://127.0.0.1:1/ws/egais", "kind": "reserve", "weight": 3}]
    _, body = post(cloud, "/rotate-egais-token", {"token": cloud.session["token"]})
    assert json.loads(body)["tunnel_pool"] == cloud.rotate_pool


@pytest.mark.parametrize("path, body, error", [
    ("/rotate-egais-token", {"token": "unknown"}, "invalid_token"),
    ("/activate-egais-agent", {"code": "unknown", "agent_version": "0.6.0"}, "invalid_code"),
])
def test_unknown_token_or_code_is_not_valid(cloud, path, body, error):
    status, answer = post(cloud, path, body)
    assert (status, json.loads(answer)) == (200, {"valid": False, "error": error})


def test_activation_issues_a_session_with_a_pool_at_this_cloud(cloud):
    cloud.add_activation_code("123-456", fsrar_id="030000000777")

    _, body = post(cloud, "/activate-egais-agent", {"code": "123-456", "agent_version": "0.6.0"})

    answer = json.loads(body)
    assert list(answer) == ["valid", "token", "connection_id", "company_id", "fsrar_id", "expires_at",
                            "tunnel_pool"]
    assert answer["fsrar_id"] == "030000000777"
    assert answer["connection_id"] == cloud.session["connection_id"]
    assert answer["tunnel_pool"] == [{"url": cloud.tunnel_url, "kind": "primary", "weight": 1}]
    assert tunnel_admits(cloud, answer["token"])


@pytest.mark.parametrize("status, body, sent", [
    (503, "busy\n", "busy\n"),
    (200, oversize_body("tok-big", "2030-01-01T00:00:00Z"), None),
    (200, json.dumps(session_response(False, error="session_revoked")), None),
])
def test_settable_answer_is_sent_as_it_is(cloud, status, body, sent):
    cloud.rotate.set_reply(status=status, body=body)
    got_status, got = post(cloud, "/rotate-egais-token", {"token": cloud.session["token"]})
    assert (got_status, got.decode()) == (status, sent or body)


def test_oversize_answer_is_valid_json_only_past_64_kib():
    body = oversize_body("tok-big", expiry(3600)).encode()
    assert len(body) > 65536
    assert json.loads(body)["token"] == "tok-big"
    with pytest.raises(ValueError):
        json.loads(body[:65536])


def test_reset_brings_back_the_default_answer(cloud):
    cloud.rotate.set_reply(status=500, body="down")
    cloud.rotate.reset()
    status, body = post(cloud, "/rotate-egais-token", {"token": cloud.session["token"]})
    assert status == 200 and json.loads(body)["valid"] is True


@pytest.mark.cloud_violations_ok
@pytest.mark.parametrize("body, headers, fault", [
    ({"agent_version": "0.6.0", "token": "t"}, JSON, "out of order"),
    ({"token": "t", "agent_version": ""}, JSON, "agent_version: empty value written"),
    ({"token": "t", "version": "0.6.0"}, JSON, "unknown keys"),
    ({"agent_version": "0.6.0"}, JSON, "token: missing"),
    ({"token": 5}, JSON, "want a string"),
    ("{not json", JSON, "not JSON"),
    ({"token": "t"}, {"Content-Type": "application/json"}, "header Accept"),
    ({"token": "t"}, {"Content-Type": "text/plain", "Accept": "application/json"}, "header Content-Type"),
])
def test_renewal_requests_outside_the_contract_are_faulted(cloud, body, headers, fault):
    post(cloud, "/rotate-egais-token", body, headers)
    assert any(fault in text for text in cloud.rotate.wait_request().faults)
    assert fault in cloud.violations.wait_for()
