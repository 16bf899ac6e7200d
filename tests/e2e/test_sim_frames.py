"""Self-tests of the strict reading of the frames that the agent sends."""

import json

import pytest

from tools.sim import check_agent_frame

HEALTH = {"agent_version": "0.6.0", "utm_reachable": False, "opt_out_queue_depth": 0}
ENTRY = {"doc_id": "1", "doc_type": "Ticket", "url": "http://127.0.0.1:1/opt/out/Ticket/1"}
PUSH = {"type": "doc_push", "doc_type": "Ticket", "doc_id": "1", "utm_status": 200,
        "body_b64": "PGEvPg==", "fetched_at": "2025-01-02T03:04:05Z"}


def with_(base, **changes):
    out = dict(base)
    for key, value in changes.items():
        if value is None:
            out.pop(key)
        else:
            out[key] = value
    return out


GOOD = [
    {"type": "ping", "health": HEALTH},
    {"type": "ping", "health": {"agent_version": "0.6.0", "utm_version": "4.2.0", "utm_reachable": True,
                                "opt_out_queue_depth": 1, "opt_out": [ENTRY], "chestnyznak_enabled": True,
                                "doc_cache_undelivered": 2, "doc_cache_bytes": 5_000_000_000}},
    {"type": "rpc_reply", "id": "r1", "status": 404},
    {"type": "rpc_reply", "id": "r1", "status": 200,
     "headers": {"Content-Type": "text/xml", "X-Served-From-Cache": "1", "Www-Authenticate": "x"},
     "body_b64": "eA=="},
    {"type": "error", "code": "utm_unreachable", "message": ""},
    {"type": "error", "id": "r1", "code": "bad_body_b64", "message": "illegal base64 data"},
    PUSH,
    {"type": "doc_push", "doc_type": "Ticket", "doc_id": "1", "utm_status": 200,
     "utm_headers": {"X-Doc-Id": "1"}, "body_b64": "", "fetched_at": "2025-01-02T03:04:05.123Z"},
]

BAD = [
    ({"type": "ping"}, "ping.health: missing"),
    ({"type": "ping", "health": with_(HEALTH, utm_reachable=None)}, "utm_reachable: missing"),
    ({"type": "ping", "health": with_(HEALTH, opt_out=[])}, "opt_out: empty value written"),
    ({"type": "ping", "health": with_(HEALTH, utm_version="")}, "utm_version: empty value written"),
    ({"type": "ping", "health": with_(HEALTH, last_error="x")}, "never filled"),
    ({"type": "ping", "health": with_(HEALTH, opt_out_queue_depth=2, opt_out=[ENTRY])}, "opt_out has 1 entries"),
    ({"type": "ping", "health": with_(HEALTH, opt_out_queue_depth=True)}, "want an integer"),
    ({"type": "ping", "health": with_(HEALTH, opt_out=[with_(ENTRY, url=None)], opt_out_queue_depth=1)},
     "opt_out[0].url: missing"),
    ({"status": 200, "type": "rpc_reply", "id": "r1"}, "out of order"),
    ({"type": "rpc_reply", "id": "r1", "status": 200, "headers": {}}, "headers: empty value written"),
    ({"type": "rpc_reply", "id": "r1", "status": 200, "headers": {"A": ["1"]}}, "must be strings"),
    ({"type": "rpc_reply", "id": "r1", "status": 200, "headers": {"x-doc-id": "1"}}, "canonical form"),
    ({"type": "rpc_reply", "id": "r1", "status": 200, "body_b64": "eA"}, "base64"),
    ({"type": "rpc_reply", "id": "r1", "status": 200, "body_b64": "-_8="}, "base64"),
    ({"type": "rpc_reply", "id": "r1", "status": "200"}, "want an integer"),
    ({"type": "rpc_reply", "id": "r1", "status": 200, "extra": 1}, "unknown keys"),
    ({"type": "error", "id": "r1", "code": "oops", "message": "m"}, "not one of"),
    ({"type": "error", "id": "r1", "code": "bad_json"}, "message: missing"),
    ({"type": "error", "id": "", "code": "bad_json", "message": "m"}, "id: empty value written"),
    (with_(PUSH, fetched_at="2025-01-02T03:04:05+03:00"), "UTC"),
    (with_(PUSH, body_b64=None), "body_b64: missing"),
    ({"type": "doc_push", "doc_type": "Ticket", "doc_id": "1", "utm_status": 200, "utm_headers": {},
      "body_b64": "", "fetched_at": "2025-01-02T03:04:05Z"}, "utm_headers: empty value written"),
    ({"type": "pong"}, "never sent by the agent"),
    ({"type": "doc_ack", "docs": []}, "never sent by the agent"),
    ({"kind": "ping"}, "never sent by the agent"),
]


@pytest.mark.parametrize("frame", GOOD, ids=lambda f: f["type"])
def test_frames_within_the_contract_pass(frame):
    data, faults = check_agent_frame(json.dumps(frame), binary=False)
    assert faults == [] and data == frame


@pytest.mark.parametrize("frame, fault", BAD, ids=[fault for _, fault in BAD])
def test_frames_outside_the_contract_are_faulted(frame, fault):
    _, faults = check_agent_frame(json.dumps(frame), binary=False)
    assert any(fault in text for text in faults), faults


@pytest.mark.parametrize("payload, binary, fault", [
    ('{"type":"rpc_reply","id":"a","id":"b","status":200}', False, "written twice"),
    ("not json", False, "not JSON"),
    ("[1]", False, "not a JSON object"),
    (b'{"type":"rpc_reply","id":"a","status":200}', True, "binary message"),
])
def test_malformed_messages_are_faulted(payload, binary, fault):
    _, faults = check_agent_frame(payload, binary)
    assert any(fault in text for text in faults), faults
