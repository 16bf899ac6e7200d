"""Fake local marking module (ЛМ ЧЗ): the shop's offline code-check service, as the agent sees it.

It answers POST /api/v2/cis/outCheck with the state of each asked code, keeps a register of codes
sold in the shop (POST /api/v2/cis/sell adds, /api/v2/cis/return removes), checks HTTP basic
authentication when it is given a login, records every request, and can be scripted per path to
answer late, never, or with another status or body.

    python3 -m tools.sim.lmchz --port 5995 --user lm --password secret --blocked 0104...
"""

import argparse
import base64
import json
import logging
import signal
import sys
import threading
import time
import uuid
from dataclasses import dataclass
from typing import Dict, List, Optional, Set

from aiohttp import web

from .aloop import LoopThread, shared_loop
from .httpserver import HOST, Answer, HttpServer, RecordedRequest, new_app, record
from .journal import Journal

log = logging.getLogger("sim.lmchz")

OUT_CHECK = "/api/v2/cis/outCheck"
SELL = "/api/v2/cis/sell"
RETURN = "/api/v2/cis/return"
GS = "\x1d"


@dataclass
class CodeState:
    """What the module knows of one code (matched by the part before the GS separator)."""

    gtin: str = ""
    blocked: bool = False
    grey: bool = False
    known: bool = True  # False: the module leaves the code out of its answer


def gtin_of(cis: str) -> str:
    return cis[2:16] if len(cis) >= 16 and cis.startswith("01") and cis[2:16].isdigit() else ""


class FakeLmchz:
    def __init__(self, *, port: int = 0, username: str = "", password: str = "", inst: str = "lm-sim-1",
                 version: str = "42", loop: Optional[LoopThread] = None) -> None:
        self._lt = loop or shared_loop()
        self._server = HttpServer(self._make_app, port=port)
        self._lock = threading.Lock()
        self.username = username
        self.password = password
        self.inst = inst
        self.version = version
        # The "code" of every outCheck result; the agent skips results whose code is not 0.
        self.result_code = 0
        self._codes: Dict[str, CodeState] = {}
        self._sold: Set[str] = set()
        self._answers: Dict[str, Answer] = {}
        self.requests: Journal[RecordedRequest] = Journal("request at the local module")

    # -- lifecycle -------------------------------------------------------------------------

    def start(self) -> "FakeLmchz":
        self._lt.run(self._server.start())
        log.info("local marking module listening at %s", self.url)
        return self

    def stop(self) -> None:
        self._lt.run(self._server.stop())

    @property
    def port(self) -> int:
        return self._server.port

    @property
    def url(self) -> str:
        return f"http://{HOST}:{self.port}"

    def __enter__(self) -> "FakeLmchz":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    # -- scripting -------------------------------------------------------------------------

    def set_code(self, cis: str, **state) -> None:
        """Sets what the module knows of a code: gtin, blocked, grey, known."""
        with self._lock:
            self._codes[cis.split(GS, 1)[0]] = CodeState(**state)

    def mark_sold(self, cis: str, sold: bool = True) -> None:
        with self._lock:
            key = cis.split(GS, 1)[0]
            (self._sold.add if sold else self._sold.discard)(key)

    def sold(self) -> Set[str]:
        with self._lock:
            return set(self._sold)

    def set_answer(self, path: str, answer: Optional[Answer]) -> None:
        """Answers every request to `path` with `answer` (a delay, a hang, another status or
        body) instead of the module's own; None restores it."""
        with self._lock:
            if answer is None:
                self._answers.pop(path, None)
            else:
                self._answers[path] = answer

    # -- observation -----------------------------------------------------------------------

    def wait_request(self, path: str, *, timeout: float = 10.0, since: int = 0) -> RecordedRequest:
        return self.requests.wait_for(lambda r: r.path_only == path, timeout=timeout, since=since, what=path)

    @staticmethod
    def cis_list(req: RecordedRequest) -> List[str]:
        return [item["cis"] for item in json.loads(req.body)["cis_list"]]

    # -- serving ---------------------------------------------------------------------------

    def _make_app(self) -> web.Application:
        app = new_app()
        app.router.add_route("*", "/{tail:.*}", self._handle)
        return app

    def _authorised(self, request: web.BaseRequest) -> bool:
        if not self.username:
            return True
        want = "Basic " + base64.b64encode(f"{self.username}:{self.password}".encode()).decode()
        return request.headers.get("Authorization", "") == want

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        rec = await record(request)
        self.requests.append(rec)
        log.info("lmchz <- %s %s %s", rec.method, rec.path, rec.body[:200].decode("utf-8", "replace"))
        with self._lock:
            scripted = self._answers.get(request.path)
        if scripted is not None:
            return await scripted.respond(request)
        if not self._authorised(request):
            return web.json_response({"error": "unauthorized"}, status=401)
        if request.method != "POST" or request.path not in (OUT_CHECK, SELL, RETURN):
            return web.json_response({"error": "not found"}, status=404)
        try:
            codes = [item["cis"] for item in json.loads(rec.body)["cis_list"]]
        except (ValueError, KeyError, TypeError):
            return web.json_response({"error": "bad request"}, status=400)
        if request.path == OUT_CHECK:
            return web.json_response(self._out_check(codes))
        with self._lock:
            for cis in codes:
                (self._sold.add if request.path == SELL else self._sold.discard)(cis.split(GS, 1)[0])
        return web.json_response({"code": 0, "description": "ok"})

    def _out_check(self, codes: List[str]) -> dict:
        answered = []
        with self._lock:
            for cis in codes:
                key = cis.split(GS, 1)[0]
                state = self._codes.get(key, CodeState())
                if not state.known:
                    continue
                answered.append({"cis": key, "gtin": state.gtin or gtin_of(key), "sold": key in self._sold,
                                 "isBlocked": state.blocked, "isGreyGtin": state.grey})
        return {"results": [{"reqId": str(uuid.uuid4()), "reqTimestamp": int(time.time() * 1000), "inst": self.inst,
                             "version": self.version, "code": self.result_code, "description": "ok",
                             "codes": answered}]}


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.sim.lmchz",
                                description="Runs a fake local marking module (ЛМ ЧЗ) on 127.0.0.1 until Ctrl+C.")
    p.add_argument("--port", type=int, default=0, help="port (default: a free one)")
    p.add_argument("--user", default="", help="require HTTP basic authentication with this user name")
    p.add_argument("--password", default="", help="the password that goes with --user")
    p.add_argument("--sold", action="append", default=[], metavar="CIS", help="a code already sold in the shop")
    p.add_argument("--blocked", action="append", default=[], metavar="CIS", help="a code whose sale is blocked")
    p.add_argument("--unknown", action="append", default=[], metavar="CIS", help="a code the module does not know")
    args = p.parse_args(argv)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="%(asctime)s %(name)-9s %(message)s",
                        datefmt="%H:%M:%S")
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    with FakeLmchz(port=args.port, username=args.user, password=args.password) as fake:
        for cis in args.sold:
            fake.mark_sold(cis)
        for cis in args.blocked:
            fake.set_code(cis, blocked=True)
        for cis in args.unknown:
            fake.set_code(cis, known=False)
        print(f"local marking module: {fake.url}", flush=True)
        stop.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
