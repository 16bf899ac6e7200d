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
`requests`.

The catalogue and stock content are scriptable per test: `add_product`, `set_group_policy`,
`put_keg_on_tap` / `take_keg_off_tap` (the draught dishes with their kegs), `set_ostatki`.
The cloud keeps its own view of the kegs: a keg tap puts the keg on its tap in the catalogue's
draught dishes (with the volume set by `set_keg_volume` for its GTIN), and a pour batch raises
the dish's poured litres to the delivered total (`poured`, `wait_poured`); the totals are kept per
keg, so pours that arrive before their keg's tap count once it is tapped; every batch is in
`pour_batches`. Tests script outages (`go_down`, `come_up`) and answers (`script`): delays, hangs,
4xx and 5xx statuses, bodies that are not JSON, answers cut off in the middle, for all items or
only for some keys, a number of times or for good.
"""

import argparse
import datetime
import json
import logging
import secrets
import signal
import sys
import threading
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Optional, Set, Tuple, Union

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


def now_rfc3339() -> str:
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).strftime("%Y-%m-%dT%H:%M:%SZ")


def product(guid: str, gtins: Iterable[str], *, group: str = "", kind: str = "bottle", volume_ml: int = 0,
            mode_override: Optional[str] = None, block_override: Optional[bool] = None) -> Dict[str, Any]:
    """A catalogue product as the cloud writes it."""
    return {"productGuid": guid, "gtins": list(gtins), "productGroup": group, "modeOverride": mode_override,
            "blockOverride": block_override, "productKind": kind, "containerVolumeMl": volume_ml}


def draft_dish(keg_cis: str, tap_id: str, *, keg_gtin: str = "", keg_volume_l: float = 0, poured_l: float = 0,
               permissive_req_id: str = "", permissive_req_timestamp: str = "", dish_guid: str = "",
               portion_ml: int = 500, tap_name: str = "") -> Dict[str, Any]:
    """A draught dish: the keg on a tap, as the catalogue lists it (empty optional keys left out)."""
    dish: Dict[str, Any] = {"dishGuid": dish_guid or f"d-{tap_id}", "portionMl": portion_ml, "tapId": tap_id}
    if tap_name:
        dish["tapName"] = tap_name
    dish.update({"kegCis": keg_cis, "kegGtin": keg_gtin, "kegVolumeL": keg_volume_l, "pouredL": poured_l})
    if permissive_req_id:
        dish["permissiveReqId"] = permissive_req_id
    if permissive_req_timestamp:
        dish["permissiveReqTimestamp"] = permissive_req_timestamp
    return dish


# The demo keg: lager on tap-1, 30 litres, its code with a crypto tail after the group separator.
DEMO_KEG_CIS = "0104600000000035215abcdef\x1d93dGVzdA"


def demo_catalog() -> Dict[str, Any]:
    """A small catalogue: products with several GTINs, one under each group policy, and draught
    dishes on two taps."""
    return {
        "version": "demo-1",
        "products": [
            product("p-vodka", ["04600000000011", "04600000000028"], group="alcohol", volume_ml=500),
            product("p-wine", ["04600000000042", "04600000000059", "04600000000066"], group="alcohol",
                    volume_ml=750),
            product("p-beer", ["04600000000035", "04600000000073"], group="beer", kind="draft",
                    mode_override="SCAN"),
        ],
        "groupPolicy": [
            {"productGroup": "alcohol", "mode": "SCAN", "block": False, "serializationDeadline": ""},
            {"productGroup": "beer", "mode": "SKIP", "block": False, "serializationDeadline": "2099-01-01"},
        ],
        "draft": [
            draft_dish(DEMO_KEG_CIS, "tap-1", keg_gtin="04600000000035", keg_volume_l=30, poured_l=0,
                       permissive_req_id="demo-req-1", permissive_req_timestamp="2026-01-01T09:00:00Z",
                       dish_guid="d-lager", tap_name="Lager"),
            draft_dish("0104600000000073215stout\x1d93c3RvdXQ", "tap-2", keg_gtin="04600000000073",
                       keg_volume_l=50, poured_l=12.5, permissive_req_id="demo-req-2",
                       permissive_req_timestamp="2026-01-01T09:05:00Z", dish_guid="d-stout", tap_name="Stout"),
        ],
    }


def demo_ostatki() -> Dict[str, Any]:
    return {"refreshedAt": now_rfc3339(),
            "rows": [{"gtin": "04600000000011", "qty": 12}, {"gtin": "04600000000028", "qty": 3},
                     {"gtin": "04600000000042", "qty": 6}, {"gtin": "04600000000059", "qty": 0}]}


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
        self.poured_totals: Dict[str, float] = {}  # the highest delivered total per keg code
        self.openings: Dict[str, Delivery] = {}
        self.keg_taps: Dict[str, Delivery] = {}
        self.keg_volumes: Dict[str, float] = {"04600000000035": 30.0, "04600000000073": 50.0}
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

    # -- content ---------------------------------------------------------------------------

    def add_product(self, guid: str, gtins: Iterable[str], **kw: Any) -> Dict[str, Any]:
        """Adds a product to the catalogue (replacing one with the same GUID); `kw` as `product`."""
        p = product(guid, gtins, **kw)
        with self._lock:
            products = [x for x in self.catalog.setdefault("products", []) if x.get("productGuid") != guid]
            self.catalog["products"] = products + [p]
        return p

    def set_products(self, products: List[Dict[str, Any]]) -> None:
        with self._lock:
            self.catalog["products"] = list(products)

    def set_group_policy(self, group: str, mode: str, *, block: bool = False, deadline: str = "") -> None:
        """The policy of a product group (replacing the group's earlier one)."""
        entry = {"productGroup": group, "mode": mode, "block": block, "serializationDeadline": deadline}
        with self._lock:
            policy = [x for x in self.catalog.setdefault("groupPolicy", []) if x.get("productGroup") != group]
            self.catalog["groupPolicy"] = policy + [entry]

    def set_catalog_version(self, version: str) -> None:
        with self._lock:
            self.catalog["version"] = version

    def put_keg_on_tap(self, keg_cis: str, tap_id: str, **kw: Any) -> Dict[str, Any]:
        """Lists a keg on a tap among the draught dishes, replacing whatever keg that tap had and
        any earlier dish of the same keg; `kw` as `draft_dish`."""
        dish = draft_dish(keg_cis, tap_id, **kw)
        with self._lock:
            draft = [d for d in self.catalog.setdefault("draft", [])
                     if d.get("tapId") != tap_id and d.get("kegCis") != keg_cis]
            self.catalog["draft"] = draft + [dish]
        return dish

    def take_keg_off_tap(self, keg_cis: str) -> None:
        """The cloud stops listing the keg."""
        with self._lock:
            self.catalog["draft"] = [d for d in self.catalog.get("draft", []) if d.get("kegCis") != keg_cis]

    def clear_draft(self) -> None:
        with self._lock:
            self.catalog["draft"] = []

    def draft(self, keg_cis: str) -> Optional[Dict[str, Any]]:
        """The draught dish of a keg as the catalogue lists it now."""
        with self._lock:
            for d in self.catalog.get("draft", []):
                if d.get("kegCis") == keg_cis:
                    return dict(d)
        return None

    def set_keg_volume(self, gtin: str, litres: float) -> None:
        """The volume the cloud gives kegs of this GTIN when they are tapped (0: unknown)."""
        with self._lock:
            self.keg_volumes[gtin] = litres

    def set_ostatki(self, rows: Union[Dict[str, int], Iterable[Tuple[str, int]]],
                    refreshed_at: Optional[str] = None) -> None:
        """The stock snapshot: GTIN to quantity, in the given order; refreshed now unless told."""
        items = rows.items() if isinstance(rows, dict) else rows
        with self._lock:
            self.ostatki = {"refreshedAt": refreshed_at if refreshed_at is not None else now_rfc3339(),
                            "rows": [{"gtin": g, "qty": q} for g, q in items]}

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

    def poured(self, keg_cis: str) -> Optional[float]:
        """The poured litres the cloud holds for a keg (from its dish), or None for no dish."""
        d = self.draft(keg_cis)
        return None if d is None else d.get("pouredL")

    def wait_poured(self, keg_cis: str, litres: float, timeout: float = 10.0) -> List[Dict[str, Any]]:
        """Waits for a pour batch that carries the keg with this total; gives that batch."""
        return self.pour_batches.wait_for(
            lambda rows: any(r.get("cis") == keg_cis and r.get("pouredL") == litres for r in rows),
            timeout=timeout, what=f"pours of {keg_cis} totalling {litres} l")

    def pour_rows(self, keg_cis: str) -> List[float]:
        """Every total delivered for a keg, batch by batch."""
        return [r.get("pouredL") for rows in self.pour_batches.items() for r in rows if r.get("cis") == keg_cis]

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
            ("GET", CATALOG): lambda r: self._content("catalog"),
            ("GET", OSTATKI): lambda r: self._content("ostatki"),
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
            return web.json_response({"keg": self._tapped(body)})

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

    def _content(self, name: str) -> Dict[str, Any]:
        with self._lock:
            return json.loads(json.dumps(getattr(self, name)))

    def _pours(self, body: Any) -> web.Response:
        for text in check_object(body, POURS_SCHEMA, "keg-pours"):
            self.fault(text)
        rows = body.get("rows", []) if isinstance(body, dict) else []
        # The delivered totals become the cloud's poured figure of each listed keg (never lower).
        with self._lock:
            for row in rows if isinstance(rows, list) else []:
                if not isinstance(row, dict):
                    continue
                litres = row.get("pouredL")
                if not isinstance(litres, (int, float)):
                    continue
                cis = row.get("cis")
                if isinstance(cis, str):
                    self.poured_totals[cis] = max(self.poured_totals.get(cis, 0), litres)
                for d in self.catalog.get("draft", []):
                    if d.get("kegCis") == cis:
                        d["pouredL"] = max(d.get("pouredL") or 0, litres)
        self.pour_batches.append(rows)
        return web.json_response({"ok": True, "rows": len(rows)})

    def _tapped(self, tap: Dict[str, Any]) -> Dict[str, Any]:
        """A keg tap accepted: the keg goes on its tap among the draught dishes (keeping the
        litres already poured from it), and the answer is the cloud's view of it."""
        keg = self._keg_of(tap)
        with self._lock:
            keg["volumeL"] = self.keg_volumes.get(keg["gtin"], 0)
            known = next((d for d in self.catalog.get("draft", []) if d.get("kegCis") == keg["cis"]), None)
            if known is not None:
                keg["pouredL"] = known.get("pouredL") or 0
            # Pours delivered before the tap (the cloud came back between the two requests).
            keg["pouredL"] = max(keg["pouredL"], self.poured_totals.get(keg["cis"], 0))
        if keg["cis"] and keg["tapId"]:
            self.put_keg_on_tap(keg["cis"], keg["tapId"], keg_gtin=keg["gtin"], keg_volume_l=keg["volumeL"],
                                poured_l=keg["pouredL"], permissive_req_id=keg["permissiveReqId"],
                                permissive_req_timestamp=keg["permissiveReqTimestamp"])
        return keg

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
