"""Self-tests of the fake cloud's tunnel endpoint, with a websockets client in the agent's place."""

import ssl

import pytest
import websockets

from harness.wsclient import WsClient
from tools.sim import b64


def login(cloud, token=None, **kw):
    return WsClient(cloud.tunnel_url, [("Authorization", f"Bearer {token or cloud.session['token']}"),
                                       ("X-Connection-Id", "conn-0001")], **kw).connect()


@pytest.fixture
def agent_side(cloud):
    client = login(cloud)
    cloud.wait_connected()
    yield client
    client.close()


@pytest.mark.parametrize("headers, path, setting, status", [
    ([("Authorization", "Bearer wrong")], "/ws/egais", None, 401),
    ([("Authorization", "Bearer ")], "/ws/egais", None, 401),
    ([("Authorization", "Bearer {token}")], "/ws/egais", 503, 503),
    ([("Authorization", "Bearer {token}")], "/ws/other", None, 404),
])
def test_handshake_is_refused_with_an_http_status(cloud, headers, path, setting, status):
    cloud.handshake_status = setting
    url = cloud.tunnel_url.replace("/ws/egais", path)
    sent = [(k, v.format(token=cloud.session["token"])) for k, v in headers]

    with pytest.raises(websockets.InvalidStatusCode) as refused:
        WsClient(url, sent).connect()

    assert refused.value.status_code == status
    assert cloud.handshakes.wait_for().status == status
    assert len(cloud.connections) == 0


@pytest.mark.cloud_violations_ok
@pytest.mark.parametrize("headers, fault", [
    ([], "no Authorization header"),
    ([("Authorization", "Basic x")], "not 'Bearer <token>'"),
    ([("Authorization", "Bearer t"), ("X-Connection-Id", "")], "X-Connection-Id sent empty"),
    ([("Authorization", "Bearer t"), ("Sec-WebSocket-Protocol", "egais")], "sub-protocol"),
])
def test_handshake_faults_are_recorded(cloud, headers, fault):
    with pytest.raises(websockets.InvalidStatusCode):
        WsClient(cloud.tunnel_url, headers).connect()
    assert fault in cloud.violations.wait_for()


def test_login_is_recorded_with_its_headers(cloud, agent_side):
    conn = cloud.current()
    assert conn.token == cloud.session["token"]
    assert conn.connection_id == "conn-0001"
    assert conn.handshake.path == "/ws/egais"
    assert conn.handshake.status == 101


@pytest.mark.cloud_violations_ok
def test_rpc_round_trip_by_id(cloud, agent_side):
    rpc_id = cloud.send_rpc("POST", "/opt/in/WayBill_v4?x=1", service="utm",
                            headers={"Content-Type": "text/xml"}, body=b"<doc/>")

    request = agent_side.wait_frame("rpc")
    assert request == {"type": "rpc", "id": rpc_id, "service": "utm", "method": "POST",
                       "path": "/opt/in/WayBill_v4?x=1", "headers": {"Content-Type": "text/xml"},
                       "body_b64": b64(b"<doc/>")}
    agent_side.send({"type": "rpc_reply", "id": "unrelated-to-this-rpc", "status": 500})
    agent_side.send({"type": "rpc_reply", "id": rpc_id, "status": 201, "body_b64": b64("ok")})

    answer = cloud.wait_answer(rpc_id)
    assert (answer.type, answer.status, answer.body) == ("rpc_reply", 201, b"ok")
    assert "never sent" in cloud.violations.wait_for()  # the unrelated id


@pytest.mark.cloud_violations_ok
def test_error_answer_and_a_second_answer_are_told_apart(cloud, agent_side):
    rpc_id = cloud.send_rpc("GET", "/info/version")
    assert "service" not in agent_side.wait_frame("rpc")

    agent_side.send({"type": "error", "id": rpc_id, "code": "utm_unreachable", "message": "refused"})
    answer = cloud.wait_answer(rpc_id)
    assert answer.is_error and (answer.code, answer.message) == ("utm_unreachable", "refused")

    agent_side.send({"type": "rpc_reply", "id": rpc_id, "status": 200})
    assert "second answer" in cloud.violations.wait_for()


@pytest.mark.parametrize("delete", [False, True])
def test_pushed_document_is_acknowledged_automatically(cloud, agent_side, delete):
    cloud.ack_delete_from_utm = delete
    agent_side.send({"type": "doc_push", "doc_type": "Ticket", "doc_id": "7", "utm_status": 200,
                     "body_b64": b64("<t/>"), "fetched_at": "2025-01-02T03:04:05Z"})

    ack = agent_side.wait_frame("doc_ack")

    ref = {"doc_type": "Ticket", "doc_id": "7"}
    assert ack == {"type": "doc_ack", "docs": [dict(ref, delete_from_utm=True) if delete else ref]}
    assert cloud.wait_frame("doc_push", doc_id="7").conn == cloud.current().number


def test_silent_cloud_acknowledges_only_on_command(cloud, agent_side):
    cloud.auto_ack = False
    cloud.answer_pings = False
    agent_side.send({"type": "ping", "health": {"agent_version": "0.6.0", "utm_reachable": False,
                                                "opt_out_queue_depth": 0}})
    agent_side.send({"type": "doc_push", "doc_type": "Ticket", "doc_id": "8", "utm_status": 200,
                     "body_b64": "", "fetched_at": "2025-01-02T03:04:05Z"})
    cloud.wait_frame("doc_push")

    cloud.ack("Ticket", "8", delete_from_utm=True)

    # The first thing the agent side hears is the commanded acknowledgement: no pong, no auto ack.
    first = agent_side.wait_frame()
    assert first == {"type": "doc_ack", "docs": [{"doc_type": "Ticket", "doc_id": "8", "delete_from_utm": True}]}


def test_ping_is_answered_with_pong(cloud, agent_side):
    agent_side.send({"type": "ping", "health": {"agent_version": "0.6.0", "utm_version": "4.2.0",
                                                "utm_reachable": True, "opt_out_queue_depth": 0}})
    assert agent_side.wait_frame() == {"type": "pong"}


def test_raw_frames_reach_the_agent_side_as_sent(cloud, agent_side):
    cloud.send_raw("{broken")
    cloud.send_frame({"type": "rpc", "id": "b1", "method": "GET", "path": "/"}, binary=True)
    assert agent_side.wait_message() == "{broken"
    assert agent_side.wait_message(since=1) == b'{"type": "rpc", "id": "b1", "method": "GET", "path": "/"}'


@pytest.mark.parametrize("how, agent_sees", [("close", 4001), ("drop", 1006)])
def test_cloud_ends_the_connection_and_the_agent_may_come_back(cloud, agent_side, how, agent_sees):
    first = cloud.current()
    if how == "close":
        cloud.close(4001, "bye")
    else:
        cloud.drop()

    assert agent_side.wait_closed() == agent_sees
    first.wait_closed()
    assert not first.open

    login(cloud)
    assert cloud.wait_connected(after=first).number == 2


def test_agent_side_close_is_seen_with_its_code(cloud, agent_side):
    conn = cloud.current()
    agent_side.close()
    assert conn.wait_closed() == 1000


def test_wss_needs_the_test_ca(tls_cloud, test_ca):
    assert tls_cloud.tunnel_url.startswith("wss://127.0.0.1:")
    with pytest.raises(ssl.SSLCertVerificationError):
        login(tls_cloud, ssl_context=ssl.create_default_context())

    client = login(tls_cloud, ssl_context=test_ca.client_context())
    tls_cloud.wait_connected()
    client.send({"type": "ping", "health": {"agent_version": "0.6.0", "utm_reachable": False,
                                            "opt_out_queue_depth": 0}})
    assert client.wait_frame() == {"type": "pong"}
    client.close()
