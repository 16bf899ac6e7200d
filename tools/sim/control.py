"""The cloud's control API: POST endpoints that take and give JSON.

Each endpoint checks what the agent sends (method, headers, body keys and their order; faults
go to the cloud's `violations`), records it, and answers with its default behaviour or with a
reply that a test has set.
"""

import datetime
import json
import logging
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional

from aiohttp import web

from .httpserver import Answer, RecordedRequest, record
from .journal import Journal
from .schema import ALWAYS, OMITEMPTY, Schema, check_object, string

log = logging.getLogger("sim.cloud")

ROTATE_PATH = "/rotate-egais-token"
ACTIVATE_PATH = "/activate-egais-agent"

ROTATE_REQUEST = [("token", string, ALWAYS), ("agent_version", string, OMITEMPTY)]
ACTIVATE_REQUEST = [("code", string, ALWAYS), ("agent_version", string, OMITEMPTY)]

# Keys of the answer, in the order in which the cloud writes them.
RESPONSE_KEYS = ("valid", "token", "connection_id", "company_id", "fsrar_id", "expires_at", "error",
                 "tunnel_url", "tunnel_pool", "tunnel_psk")

JSON_HEADERS = {"Content-Type": "application/json"}


def session_response(valid: bool, **fields: Any) -> Dict[str, Any]:
    """An answer of the control API: `valid` always, every other key only when not empty."""
    unknown = set(fields) - set(RESPONSE_KEYS)
    if unknown:
        raise ValueError(f"not a key of the answer: {sorted(unknown)}")
    out: Dict[str, Any] = {"valid": valid}
    for key in RESPONSE_KEYS[1:]:
        if fields.get(key):
            out[key] = fields[key]
    return out


def oversize_body(token: str, expires_at: str, size: int = 70_000) -> str:
    """A valid answer whose JSON runs past 64 KiB: a reader that stops at 64 KiB cannot decode
    it; one that reads on would take the token."""
    return json.dumps(session_response(True, token=token, expires_at=expires_at, tunnel_psk="x" * size))


def expiry(seconds: float) -> str:
    """RFC 3339 UTC time `seconds` from now (negative: in the past)."""
    at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return at.replace(microsecond=0).strftime("%Y-%m-%dT%H:%M:%SZ")


@dataclass
class ControlRequest:
    request: RecordedRequest
    json: Any
    faults: List[str] = field(default_factory=list)

    def __repr__(self) -> str:
        return f"<{self.request.method} {self.request.path} {self.json!r}>"


class ControlEndpoint:
    def __init__(self, path: str, schema: Schema,
                 default: Callable[[Dict[str, Any]], Dict[str, Any]],
                 on_issue: Callable[[str], None], fault: Callable[[str], None]) -> None:
        self.path = path
        self._schema = schema
        self._default = default
        self._on_issue = on_issue
        self._fault = fault
        self._reply: Optional[Answer] = None
        self.requests: Journal[ControlRequest] = Journal(f"request to {path}")

    def set_reply(self, json_body: Optional[Dict[str, Any]] = None, *, status: int = 200,
                  body: Optional[str] = None, headers: Optional[Dict[str, str]] = None,
                  delay: float = 0.0, hang: bool = False) -> None:
        """Answers every later request this way instead of the default behaviour: a JSON object,
        or `body` as it is. A valid answer's token becomes known to the tunnel endpoint."""
        text = json.dumps(json_body) if json_body is not None else (body or "")
        self._reply = Answer(status, text, dict(JSON_HEADERS if headers is None else headers), delay, hang)

    def reset(self) -> None:
        """Back to the default behaviour."""
        self._reply = None

    def wait_request(self, *, timeout: float = 10.0, since: int = 0) -> ControlRequest:
        return self.requests.wait_for(timeout=timeout, since=since)

    async def handle(self, request: web.Request) -> web.StreamResponse:
        rec = await record(request)
        faults = _request_faults(rec)
        try:
            body = json.loads(rec.body)
        except ValueError as e:
            body = None
            faults.append(f"body is not JSON: {e}")
        if body is not None:
            faults.extend(check_object(body, self._schema, "body"))
        self.requests.append(ControlRequest(rec, body, faults))
        log.info("cloud <- %s %s %s", rec.method, rec.path, rec.body[:200].decode("utf-8", "replace"))
        for text in faults:
            self._fault(f"{self.path}: {text}")
        answer = self._reply
        if answer is None:
            if not isinstance(body, dict) or not isinstance(body.get(self._schema[0][0]), str):
                return web.Response(status=400, text="bad request\n")
            answer = Answer(200, json.dumps(self._default(body)), dict(JSON_HEADERS))
        self._register_token(answer)
        return await answer.respond(request)

    def _register_token(self, answer: Answer) -> None:
        try:
            data = json.loads(answer.body)
        except ValueError:
            return
        if isinstance(data, dict) and data.get("valid") is True and isinstance(data.get("token"), str):
            self._on_issue(data["token"])


def _request_faults(rec: RecordedRequest) -> List[str]:
    faults = []
    if rec.method != "POST":
        faults.append(f"method {rec.method}, want POST")
    for name in ("Content-Type", "Accept"):
        if rec.header(name) != "application/json":
            faults.append(f"header {name} is {rec.header(name)!r}, want 'application/json'")
    return faults
