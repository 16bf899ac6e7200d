"""Tunnel frames: what the agent may send (checked strictly), what the cloud sends, and a
one-line readable form of each for logs."""

import base64
import json
from typing import Any, Dict, List, Optional, Tuple, Union

from .schema import (ALWAYS, NEVER, OMITEMPTY, base64_text, boolean, check_object, header_map,
                     integer, one_of, rfc3339_utc, string)

ERROR_CODES = (
    "bad_body_b64", "utm_unreachable", "unknown_service", "chz_unavailable", "chz_disabled",
    "refresh_failed", "sign_not_json", "sign_not_withdrawal", "sign_too_large", "sign_failed",
    "bad_json", "codes_check_failed", "relay_failed", "auth_failed", "agent_busy",
)

OPT_OUT_ENTRY = [
    ("doc_id", string, ALWAYS),
    ("doc_type", string, ALWAYS),
    ("url", string, ALWAYS),
]

HEALTH = [
    ("agent_version", string, ALWAYS),
    ("utm_version", string, OMITEMPTY),
    ("utm_reachable", boolean, ALWAYS),
    ("gost_cert_valid_until", string, NEVER),
    ("rsa_cert_valid_until", string, NEVER),
    ("opt_out_queue_depth", integer, ALWAYS),
    ("opt_out", ("list", OPT_OUT_ENTRY), OMITEMPTY),
    ("last_successful_egais_query_at", string, NEVER),
    ("last_error", string, NEVER),
    ("chestnyznak_enabled", boolean, OMITEMPTY),
    ("chestnyznak_bearer_valid_until", string, OMITEMPTY),
    ("doc_cache_undelivered", integer, OMITEMPTY),
    ("doc_cache_bytes", integer, OMITEMPTY),
]

AGENT_FRAMES = {
    "ping": [
        ("type", one_of("ping"), ALWAYS),
        ("health", HEALTH, ALWAYS),
    ],
    "rpc_reply": [
        ("type", one_of("rpc_reply"), ALWAYS),
        ("id", string, ALWAYS),
        ("status", integer, ALWAYS),
        ("headers", header_map, OMITEMPTY),
        ("body_b64", base64_text, OMITEMPTY),
    ],
    "error": [
        ("type", one_of("error"), ALWAYS),
        ("id", string, OMITEMPTY),
        ("code", one_of(*ERROR_CODES), ALWAYS),
        ("message", string, ALWAYS),
    ],
    "doc_push": [
        ("type", one_of("doc_push"), ALWAYS),
        ("doc_type", string, ALWAYS),
        ("doc_id", string, ALWAYS),
        ("utm_status", integer, ALWAYS),
        ("utm_headers", header_map, OMITEMPTY),
        ("body_b64", base64_text, ALWAYS),
        ("fetched_at", rfc3339_utc, ALWAYS),
    ],
}


def check_agent_frame(payload: Union[str, bytes], binary: bool) -> Tuple[Optional[Dict[str, Any]], List[str]]:
    """Decodes one WebSocket message from the agent and lists everything wrong with it."""
    faults: List[str] = []
    if binary:
        faults.append("the agent sent a binary message; it always sends text")
    def pairs(items: List[Tuple[str, Any]]) -> Dict[str, Any]:
        keys = [k for k, _ in items]
        faults.extend(f"key {k!r} written twice" for k in sorted({k for k in keys if keys.count(k) > 1}))
        return dict(items)

    try:
        data = json.loads(payload, object_pairs_hook=pairs)
    except (ValueError, UnicodeDecodeError) as e:
        return None, faults + [f"payload is not JSON: {e}"]
    if not isinstance(data, dict):
        return None, faults + [f"payload is not a JSON object: {data!r}"]
    kind = data.get("type")
    schema = AGENT_FRAMES.get(kind) if isinstance(kind, str) else None
    if schema is None:
        return data, faults + [f"frame type {kind!r} is never sent by the agent"]
    faults.extend(check_object(data, schema, kind))
    health = data.get("health") if kind == "ping" else None
    if isinstance(health, dict):
        listed = health.get("opt_out") or []
        if isinstance(listed, list) and health.get("opt_out_queue_depth") != len(listed):
            faults.append(f"ping.health.opt_out_queue_depth is {health.get('opt_out_queue_depth')!r} "
                          f"but opt_out has {len(listed)} entries")
    return data, faults


# -- frames that the cloud sends ---------------------------------------------------------------

def b64(data: Union[bytes, str]) -> str:
    return base64.b64encode(data.encode("utf-8") if isinstance(data, str) else data).decode("ascii")


def rpc_frame(rpc_id: str, method: str, path: str, *, service: Optional[str] = None,
              headers: Optional[Dict[str, str]] = None, body: Union[bytes, str, None] = None,
              body_b64: Optional[str] = None) -> Dict[str, Any]:
    frame: Dict[str, Any] = {"type": "rpc", "id": rpc_id}
    if service is not None:
        frame["service"] = service
    frame["method"] = method
    frame["path"] = path
    if headers:
        frame["headers"] = dict(headers)
    if body_b64 is None and body:
        body_b64 = b64(body)
    if body_b64 is not None:
        frame["body_b64"] = body_b64
    return frame


def doc_ack_frame(docs: List[Tuple[str, str, bool]]) -> Dict[str, Any]:
    """An acknowledgement of (doc_type, doc_id, delete_from_utm) triples."""
    refs = []
    for doc_type, doc_id, delete in docs:
        ref: Dict[str, Any] = {"doc_type": doc_type, "doc_id": doc_id}
        if delete:
            ref["delete_from_utm"] = True
        refs.append(ref)
    return {"type": "doc_ack", "docs": refs}


# -- readable form -----------------------------------------------------------------------------

def describe(data: Optional[Dict[str, Any]], raw: Union[str, bytes] = "") -> str:
    if not isinstance(data, dict):
        text = raw if isinstance(raw, str) else repr(raw[:60])
        return f"(not a JSON object) {text[:80]}"
    kind = data.get("type")
    if kind == "ping":
        h = data.get("health") or {}
        utm = f"UTM {h.get('utm_version') or '?'}" if h.get("utm_reachable") else "UTM unreachable"
        extra = ""
        if h.get("doc_cache_undelivered"):
            extra = f", cache {h['doc_cache_undelivered']} undelivered / {h.get('doc_cache_bytes', 0)} B"
        return f"ping: agent {h.get('agent_version')}, {utm}, opt/out {h.get('opt_out_queue_depth')}{extra}"
    if kind == "pong":
        return "pong"
    if kind == "rpc":
        svc = f" [{data['service']}]" if data.get("service") else ""
        return f"rpc {data.get('id')}{svc}: {data.get('method')} {data.get('path')}"
    if kind == "rpc_reply":
        size = len(data.get("body_b64") or "") * 3 // 4
        return f"rpc_reply {data.get('id')}: status {data.get('status')}, ~{size} B"
    if kind == "error":
        return f"error {data.get('id', '')}: {data.get('code')}: {data.get('message')}"
    if kind == "doc_push":
        size = len(data.get("body_b64") or "") * 3 // 4
        return f"doc_push {data.get('doc_type')}/{data.get('doc_id')} (~{size} B, fetched {data.get('fetched_at')})"
    if kind == "doc_ack":
        refs = ", ".join(f"{d.get('doc_type')}/{d.get('doc_id')}{' +delete' if d.get('delete_from_utm') else ''}"
                         for d in data.get("docs") or [] if isinstance(d, dict))
        return f"doc_ack {refs}"
    return json.dumps(data, ensure_ascii=False)[:120]
