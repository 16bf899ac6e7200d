"""Fake marking API of the vendor cloud, on a port of its own (so a test can take it down and
bring it up again without touching the tunnel endpoint).

Routes, all under /api/agent/chz/:
  POST bootstrap   "Authorization: Bearer <session token>" -> {"ok": true, "secret": ...}
  GET  catalog     the `catalog` content          GET  ostatki   the `ostatki` content
  GET  certtk      the `certtk` content           POST certtk    records the upload
  POST vskrytie    ingests an opening              POST keg-tap   ingests a keg tap
  POST keg-pours   ingests pour totals

Every route but the bootstrap wants "X-Agent-Secret" equal to `secret` (401 otherwise). What the
agent sends is checked against the wire records (keys, order, types; faults go to `violations`).
Ingested openings and keg taps are kept once per idempotency key (or keg code) with the first
body and a count of the copies that came (`openings`, `keg_taps`); every request is in
`requests`. Tests script outages (`go_down`, `come_up`) and answers (`script`): delays, hangs,
4xx and 5xx statuses, bodies that are not JSON, answers cut off in the middle, for all items or
only for some keys, a number of times or for good.
"""

import argparse
import json
import logging
import secrets
import signal
import sys
import threading
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

from aiohttp import web

from .aloop import LoopThread, shared_loop
from .httpserver import HOST, Answer, HttpServer, RecordedRequest, new_app, record
from .journal import Journal
from .schema import ALWAYS, OMITEMPTY, boolean, check_object, integer, rfc3339, string

log = logging.getLogger("sim.marking")

PREFIX = "/api/agent/chz"
BOOTSTRAP, CATALOG, OSTATKI, CERTTK = (PREFIX + p for p in ("/bootstrap", "/catalog", "/ostatki", "/certtk"))
VSKRYTIE, KEG_TAP, KEG_POURS = (PREFIX + p for p in ("/vskrytie", "/keg-tap", "/keg-pours"))


def number(v: Any) -> str:
    return "" if isinstance(v, (int, float)) and not isinstance(v, bool) else f"want a number, got {v!r}"


VSKRYTIE_SCHEMA = [
    ("companyId", string, ALWAYS), ("inn", string, ALWAYS), ("fsrarId", string, ALWAYS),
    ("exciseStamp", string, ALWAYS), ("printedSerial", string, OMITEMPTY), ("productId", string, ALWAYS),
    ("ean", string, ALWAYS), ("tareVolumeMl", integer, ALWAYS), ("station", string, ALWAYS),
    ("user", string, ALWAYS), ("openedAtUtc", string, ALWAYS), ("idempotencyKey", string, ALWAYS),
    ("kind", string, OMITEMPTY),
]
KEG_TAP_VERDICT_SCHEMA = [
    ("sellable", boolean, ALWAYS), ("degraded", boolean, ALWAYS), ("reqId", string, ALWAYS),
    ("reqTimestamp", string, ALWAYS), ("inst", string, OMITEMPTY), ("version", string, OMITEMPTY),
    ("expireDate", string, OMITEMPTY),
]
KEG_TAP_SCHEMA = [
    ("inn", string, ALWAYS), ("cis", string, ALWAYS), ("ki", string, ALWAYS), ("tapId", string, ALWAYS),
    ("connectDate", rfc3339, ALWAYS), ("verdict", KEG_TAP_VERDICT_SCHEMA, ALWAYS),
]
POURS_SCHEMA = [("rows", ("list", [("cis", string, ALWAYS), ("pouredL", number, ALWAYS)]), ALWAYS)]
CERTTK_UPLOAD_SCHEMA = [(k, string, ALWAYS) for k in
                        ("inn", "accessToken", "expiresAt", "readBearer", "bearerExpiresAt")]


def demo_catalog() -> Dict[str, Any]:
    """A small catalogue: a product with two GTINs, one under a group policy, and a draught dish."""
    return {
        "version": "demo-1",
        "products": [
            {"productGuid": "p-vodka", "gtins": ["04600000000011", "04600000000028"], "productGroup": "alcohol",
             "modeOverride": None, "blockOverride": None, "productKind": "bottle", "containerVolumeMl": 500},
            {"productGuid": "p-beer", "gtins": ["04600000000035"], "productGroup": "beer",
             "modeOverride": "SCAN", "blockOverride": None, "productKind": "draft", "containerVolumeMl": 0},
        ],
        "groupPolicy": [
            {"productGroup": "alcohol", "mode": "SCAN", "block": False, "serializationDeadline": ""},
            {"productGroup": "beer", "mode": "SKIP", "block": False, "serializationDeadline": "2099-01-01"},
        ],
        "draft": [
            {"dishGuid": "d-lager", "portionMl": 500, "tapId": "tap-1", "tapName": "Lager",
             "kegCis": "0104600000000035215abcdef", "kegGtin": "04600000000035", "kegVolumeL": 30,
             "pouredL": 0},
        ],
    }


def demo_ostatki() -> Dict[str, Any]:
    return {"refreshedAt": "", "rows": [{"gtin": "04600000000011", "qty": 12}, {"gtin": "04600000000028", "qty": 3}]}


@dataclass
class Delivery:
    """One ingested item: the body of its first arrival, and how many copies came in all."""

    key: str
    body: bytes
    json: Any
    count: int = 1
    bodies_differ: bool = False  # a later copy carried another body

    def __repr__(self) -> str:
        return f"<{self.key} x{self.count}>"


@dataclass
class Rule:
    """A scripted answer for requests to `path` (only for items whose key is in `keys`, when
    set), for `times` requests or for good (None). With `ingest` the item counts as taken before
    the answer goes out (a cloud that took it but answered badly)."""

    path: str
    answer: Answer
    keys: Optional[Set[str]] = None
    times: Optional[int] = None
    ingest: bool = False
    cut: bool = False  # send the status and part of the body, then drop the connection
    used: int = 0


class FakeMarkingCloud:
    def __init__(self, *, port: int = 0, secret: Optional[str] = None, session_tokens: Tuple[str, ...] = (),
                 loop: Optional[LoopThread] = None, tls_context=None) -> None:
        self._lt = loop or shared_loop()
        self._server = HttpServer(self._make_app, port=port, ssl_context=tls_context)
        self._tls = tls_context is not None
        self._lock = threading.Lock()
        self.secret = secret or "agent-secret-" + secrets.token_hex(8)
        self.session_tokens: Set[str] = set(session_tokens)
        self.catalog: Dict[str, Any] = demo_catalog()
        self.ostatki: Dict[str, Any] = demo_ostatki()
        self.certtk: Dict[str, Any] = {"accessToken": "", "expiresAt": "", "readBearer": "",
                                       "bearerExpiresAt": "", "expired": True}
        self.requests: Journal[RecordedRequest] = Journal("request at the marking API")
        self.violations: Journal[str] = Journal("marking API contract violation")
        self.arrivals: Journal[Tuple[str, str]] = Journal("ingested item")  # (path, key)
        self.certtk_uploads: Journal[Dict[str, Any]] = Journal("CertTK upload")
        self.pour_batches: Journal[List[Dict[str, Any]]] = Journal("pour batch")
        self.openings: Dict[str, Delivery] = {}
        self.keg_taps: Dict[str, Delivery] = {}
        self.bootstraps = 0
        self.unauthorized = 0
        self._rules: List[Rule] = []
        self._marks = 0

    # -- lifecycle -------------------------------------------------------------------------

    def start(self) -> "FakeMarkingCloud":
        self._lt.run(self._server.start())
        log.info("marking API listening at %s", self.url)
        return self

    def stop(self) -> None:
        self._lt.run(self._server.stop())

    def go_down(self) -> None:
        """Closes the port and every open connection: connects are refused until `come_up`."""
        self.stop()
        log.info("marking API down (port %d refuses connections)", self.port)

    def come_up(self) -> None:
        self.start()

    @property
    def is_up(self) -> bool:
        return self._server.running

    def __enter__(self) -> "FakeMarkingCloud":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def port(self) -> int:
        return self._server.port

    @property
    def url(self) -> str:
        """The agent's `cloud_chz.base_url`."""
        return f"{'https' if self._tls else 'http'}://{HOST}:{self.port}"

    # -- scripting -------------------------------------------------------------------------

    def script(self, path: str, status: int = 200, body: Any = b"", *, keys=None, times: Optional[int] = None,
               delay: float = 0.0, hang: bool = False, ingest: bool = False, cut: bool = False) -> Rule:
        """Answers requests to `path` this way, ahead of the default behaviour; a dict or list
        body is sent as JSON. Rules added later are looked at first."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        rule = Rule(path, Answer(status, body, {"Content-Type": "application/json"}, delay, hang),
                    set(keys) if keys is not None else None, times, ingest, cut)
        with self._lock:
            self._rules.insert(0, rule)
        return rule

    def clear_script(self) -> None:
        with self._lock:
            self._rules.clear()

    # -- observation -----------------------------------------------------------------------

    def opening(self, key: str) -> Optional[Delivery]:
        with self._lock:
            return self.openings.get(key)

    def wait_opening(self, key: str, timeout: float = 10.0) -> Delivery:
        self.arrivals.wait_for(lambda a: a == (VSKRYTIE, key), timeout=timeout, what=f"opening {key}")
        return self.opening(key)

    def wait_keg_tap(self, cis: str, timeout: float = 10.0) -> Delivery:
        self.arrivals.wait_for(lambda a: a == (KEG_TAP, cis), timeout=timeout, what=f"keg tap {cis}")
        with self._lock:
            return self.keg_taps[cis]

    def opening_keys(self) -> Set[str]:
        with self._lock:
            return set(self.openings)

    def duplicates(self) -> int:
        """Copies that came beyond the first, over all openings and keg taps."""
        with self._lock:
            return sum(d.count - 1 for d in list(self.openings.values()) + list(self.keg_taps.values()))

    def wait_request(self, method: str, path: str, *, timeout: float = 10.0, since: int = 0) -> RecordedRequest:
        return self.requests.wait_for(lambda r: r.method == method and r.path_only == path, timeout=timeout,
                                      since=since, what=f"{method} {path}")

    def fault(self, text: str) -> None:
        self.violations.append(text)
        log.warning("VIOLATION: %s", text)

    # -- serving ---------------------------------------------------------------------------

    def _make_app(self) -> web.Application:
        app = new_app()
        app.router.add_route("*", "/{tail:.*}", self._handle)
        return app

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        rec = await record(request)
        self.requests.append(rec)
        path = rec.path_only
        log.info("marking <- %s %s %s", rec.method, rec.path, rec.body[:160].decode("utf-8", "replace"))
        if path == BOOTSTRAP and rec.method == "POST":
            return self._bootstrap(rec)
        if rec.header("X-Agent-Secret") != self.secret:
            with self._lock:
                self.unauthorized += 1
            return web.json_response({"error": "unauthorized"}, status=401)
        routes: Dict[Tuple[str, str], Callable[[RecordedRequest], Any]] = {
            ("GET", CATALOG): lambda r: self.catalog,
            ("GET", OSTATKI): lambda r: self.ostatki,
            ("GET", CERTTK): lambda r: self.certtk,
        }
        if (rec.method, path) in routes:
            return await self._answer(request, path, None, lambda: web.json_response(routes[(rec.method, path)](rec)))
        if rec.method != "POST" or path not in (CERTTK, VSKRYTIE, KEG_TAP, KEG_POURS):
            return web.json_response({"error": "not found"}, status=404)
        body = self._json_body(rec)
        if path == CERTTK:
            return await self._answer(request, path, None, lambda: self._certtk_upload(body))
        if path == KEG_POURS:
            return await self._answer(request, path, None, lambda: self._pours(body))
        key_name, table, schema = (("idempotencyKey", self.openings, VSKRYTIE_SCHEMA) if path == VSKRYTIE
                                   else ("cis", self.keg_taps, KEG_TAP_SCHEMA))
        if body is not None:
            for text in check_object(body, schema, path.rsplit("/", 1)[1]):
                self.fault(text)
        key = body.get(key_name) if isinstance(body, dict) else None
        if not isinstance(key, str) or not key:
            return web.json_response({"error": f"{key_name} is required"}, status=400)

        def ingest() -> None:
            with self._lock:
                seen = table.get(key)
                if seen is None:
                    table[key] = Delivery(key, rec.body, body)
                else:
                    seen.count += 1
                    seen.bodies_differ = seen.bodies_differ or seen.body != rec.body
            self.arrivals.append((path, key))

        def accept() -> web.Response:
            ingest()
            if path == VSKRYTIE:
                return web.json_response({"ingested": True, "verdict": "opened", "markId": f"mark-{key}"})
            return web.json_response({"keg": self._keg_of(body)})

        return await self._answer(request, path, key, accept, ingest)

    async def _answer(self, request: web.Request, path: str, key: Optional[str], default, ingest=None):
        rule = self._rule_for(path, key)
        if rule is None:
            return default()
        if rule.ingest and ingest is not None:
            ingest()
        if rule.cut:
            return await self._cut(request, rule.answer)
        return await rule.answer.respond(request)

    def _rule_for(self, path: str, key: Optional[str]) -> Optional[Rule]:
        with self._lock:
            for rule in self._rules:
                if rule.path != path or (rule.keys is not None and key not in rule.keys):
                    continue
                if rule.times is not None and rule.used >= rule.times:
                    continue
                rule.used += 1
                return rule
        return None

    @staticmethod
    async def _cut(request: web.Request, answer: Answer) -> web.StreamResponse:
        """The status line, the headers promising the whole body, half of it, then a reset."""
        body = answer.body.encode("utf-8") if isinstance(answer.body, str) else answer.body
        body = body or b'{"ingested":true,"verdict":"opened"}'
        resp = web.StreamResponse(status=answer.status, headers={"Content-Type": "application/json"})
        resp.content_length = len(body)
        await resp.prepare(request)
        await resp.write(body[: len(body) // 2])
        if request.transport is not None:
            request.transport.abort()
        return resp

    def _bootstrap(self, rec: RecordedRequest) -> web.Response:
        with self._lock:
            self.bootstraps += 1
        auth = rec.header("Authorization") or ""
        if rec.body:
            self.fault(f"bootstrap: the request has a body ({len(rec.body)} bytes)")
        if rec.header("X-Agent-Secret") is not None:
            self.fault("bootstrap: X-Agent-Secret sent before the agent has a secret")
        if not auth.startswith("Bearer ") or auth[len("Bearer "):] not in self.session_tokens:
            return web.json_response({"ok": False, "error": "invalid session token"}, status=401)
        return web.json_response({"ok": True, "secret": self.secret})

    def _json_body(self, rec: RecordedRequest) -> Any:
        if rec.header("Content-Type") != "application/json":
            self.fault(f"{rec.path_only}: Content-Type {rec.header('Content-Type')!r}, want 'application/json'")
        try:
            return json.loads(rec.body)
        except ValueError as e:
            self.fault(f"{rec.path_only}: body is not JSON: {e}")
            return None

    def _certtk_upload(self, body: Any) -> web.Response:
        for text in check_object(body, CERTTK_UPLOAD_SCHEMA, "certtk"):
            self.fault(text)
        self.certtk_uploads.append(body)
        return web.json_response({"ok": True})

    def _pours(self, body: Any) -> web.Response:
        for text in check_object(body, POURS_SCHEMA, "keg-pours"):
            self.fault(text)
        rows = body.get("rows", []) if isinstance(body, dict) else []
        self.pour_batches.append(rows)
        return web.json_response({"ok": True, "rows": len(rows)})

    @staticmethod
    def _keg_of(tap: Dict[str, Any]) -> Dict[str, Any]:
        ki = tap.get("ki", "")
        gtin = ki[2:16] if len(ki) >= 16 and ki.startswith("01") and ki[2:16].isdigit() else ""
        verdict = tap.get("verdict") or {}
        return {"cis": tap.get("cis", ""), "gtin": gtin, "tapId": tap.get("tapId", ""), "volumeL": 0, "pouredL": 0,
                "permissiveReqId": verdict.get("reqId", ""), "permissiveReqTimestamp": verdict.get("reqTimestamp", "")}


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.sim.marking_cloud",
                                description="Fake marking API of the vendor cloud (see the module text).")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    p.add_argument("--secret", help="the agent secret it hands out and wants (default: a random one)")
    p.add_argument("--session-token", action="append", default=[], metavar="TOKEN",
                   help="a session token that the bootstrap accepts (repeatable)")
    args = p.parse_args(argv)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="%(asctime)s %(name)-9s %(message)s",
                        datefmt="%H:%M:%S")
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    with FakeMarkingCloud(port=args.port, secret=args.secret, session_tokens=tuple(args.session_token)) as fake:
        print(f"marking API: {fake.url}  (cloud_chz.base_url)")
        print(f"agent secret: {fake.secret}", flush=True)
        stop.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
