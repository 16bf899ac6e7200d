"""Fake CDN hosts of the marking operator, on which the agent checks marking codes online.

Each host listens on its own loopback port and serves

    GET  /api/v4/true-api/cdn/health/check   the health check (its status is scriptable)
    POST /api/v4/true-api/codes/check        {"codes": [...], ...} -> {"reqId", "reqTimestamp", "codes"}

Both demand the CertTK in the header X-API-KEY: a key that `accept_key` refuses gets 401. A
code's answer comes from the host's table of code states (`set_code`); a code that is not in it
is answered as unknown (found false). Each host has its own latency and failure mode:

    ok      answers as above
    down    refuses connections (the port is closed)
    hang    accepts the request and never answers
    5xx     500 with an HTML page
    401     every check refused as with a rejected CertTK
    203     the operator's emergency mode (health check and code checks answer 203)
    garbage 200 with a body that is not JSON

`connections` counts the connections the agent opened (over TLS: the handshakes).

    python3 -m tools.sim.cdn [--hosts N] [--tls] [--latency-ms MS]
"""

import argparse
import asyncio
import json
import logging
import signal
import sys
import tempfile
import threading
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

from aiohttp import web

from .aloop import LoopThread, shared_loop
from .httpserver import HOST, HttpServer, RecordedRequest, STOPPING, new_app, record
from .journal import Journal
from .tls import TestCA

log = logging.getLogger("sim.cdn")

CDN_PREFIX = "/api/v4/true-api"
HEALTH_PATH = CDN_PREFIX + "/cdn/health/check"
CODES_CHECK_PATH = CDN_PREFIX + "/codes/check"
MODES = ("ok", "down", "hang", "5xx", "401", "203", "garbage")


@dataclass
class CodeState:
    """What the operator knows of one code (the keys of its answer)."""

    found: bool = True
    valid: bool = True
    verified: bool = True
    gtin: str = "04600000000017"
    realizable: bool = True
    utilised: bool = True
    isBlocked: bool = False
    sold: bool = False
    grayZone: bool = False
    expireDate: str = ""
    errorCode: int = 0


UNKNOWN = CodeState(found=False, valid=False, verified=False, gtin="", realizable=False, utilised=False)


class FakeCDNHost:
    """One CDN host. `accept_key(key)` decides which API keys are valid (any non-empty key when
    not given)."""

    def __init__(self, *, accept_key: Optional[Callable[[str], bool]] = None, tls: Optional[TestCA] = None,
                 latency: float = 0.0, port: int = 0, loop: Optional[LoopThread] = None) -> None:
        self._lt = loop or shared_loop()
        self._tls = tls
        self._server = HttpServer(self._make_app, port=port, ssl_context=tls.server_context() if tls else None)
        self._lock = threading.Lock()
        self._codes: Dict[str, CodeState] = {}
        self._transports: List[object] = []  # kept alive, so that each counts once
        self._seq = 0
        self.accept_key = accept_key or (lambda key: bool(key))
        self.latency = latency
        self.mode = "ok"
        self.reject_next = 0  # this many code checks answer 401 whatever the key
        self.requests: Journal[RecordedRequest] = Journal("request at a CDN host")
        # Each answered code check: when its handling began and when its answer was handed to
        # the server (time.perf_counter()), for measuring what the client does in between.
        self.check_times: Journal[Tuple[float, float]] = Journal("code check answered by a CDN host")

    # -- lifecycle -------------------------------------------------------------------------

    def start(self) -> "FakeCDNHost":
        self._lt.run(self._server.start())
        log.info("CDN host listening at %s", self.url)
        return self

    def stop(self) -> None:
        self._lt.run(self._server.stop())

    def __enter__(self) -> "FakeCDNHost":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def url(self) -> str:
        return f"{'https' if self._tls else 'http'}://{HOST}:{self._server.port}"

    # -- scripting -------------------------------------------------------------------------

    def set_mode(self, mode: str) -> None:
        """One of MODES; "down" closes the port, any other mode opens it again."""
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r}")
        self.mode = mode
        if mode == "down":
            self.stop()
        else:
            self._lt.run(self._server.start())

    def set_code(self, code: str, state: CodeState) -> None:
        with self._lock:
            self._codes[code] = state

    @property
    def connections(self) -> int:
        with self._lock:
            return len(self._transports)

    def code_checks(self) -> List[RecordedRequest]:
        return [r for r in self.requests if r.path_only == CODES_CHECK_PATH]

    # -- serving ---------------------------------------------------------------------------

    def _make_app(self) -> web.Application:
        app = new_app()
        app.router.add_route("GET", HEALTH_PATH, self._health)
        app.router.add_route("POST", CODES_CHECK_PATH, self._codes_check)
        return app

    async def _arrive(self, request: web.Request) -> RecordedRequest:
        with self._lock:
            if not any(t is request.transport for t in self._transports):
                self._transports.append(request.transport)
        rec = await record(request)
        self.requests.append(rec)
        if self.latency > 0:
            await asyncio.sleep(self.latency)
        if self.mode == "hang":
            await request.app[STOPPING].wait()
            raise asyncio.CancelledError
        return rec

    def _failure(self) -> Optional[web.Response]:
        if self.mode == "5xx":
            return web.Response(status=500, text="<html>internal error</html>", content_type="text/html")
        if self.mode == "203":
            return web.Response(status=203, text="{}", content_type="application/json")
        if self.mode == "garbage":
            return web.Response(status=200, text="<<not json", content_type="application/json")
        return None

    async def _health(self, request: web.Request) -> web.StreamResponse:
        rec = await self._arrive(request)
        failed = self._failure()
        if failed is not None:
            return failed
        if self.mode == "401" or not self.accept_key(rec.header("X-API-KEY") or ""):
            return web.json_response({"error_message": "invalid api key"}, status=401)
        return web.json_response({"code": 0, "description": "ok"})

    async def _codes_check(self, request: web.Request) -> web.StreamResponse:
        began = time.perf_counter()
        answer = await self._answer_check(request)
        self.check_times.append((began, time.perf_counter()))
        return answer

    async def _answer_check(self, request: web.Request) -> web.StreamResponse:
        rec = await self._arrive(request)
        failed = self._failure()
        if failed is not None:
            return failed
        with self._lock:
            refuse = self.reject_next > 0
            if refuse:
                self.reject_next -= 1
        if refuse or self.mode == "401" or not self.accept_key(rec.header("X-API-KEY") or ""):
            return web.json_response({"error_message": "invalid api key"}, status=401)
        try:
            codes = json.loads(rec.body)["codes"]
        except (ValueError, KeyError, TypeError) as e:
            return web.json_response({"error_message": f"malformed request: {e}"}, status=400)
        with self._lock:
            self._seq += 1
            req_id = f"req-{self._seq}"
            states = [(c, self._codes.get(c, UNKNOWN)) for c in codes]
        answer = [{"cis": c, **asdict(s)} for c, s in states]
        return web.json_response({"code": 0, "reqId": req_id, "reqTimestamp": int(time.time() * 1000),
                                  "codes": answer})


def _interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.sim.cdn", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--hosts", type=int, default=3, metavar="N", help="how many hosts (default: 3)")
    p.add_argument("--latency-ms", type=float, default=0.0, metavar="MS", help="delay of every answer")
    p.add_argument("--tls", action="store_true", help="serve HTTPS (run the agent with SSL_CERT_FILE=<CA file>)")
    args = p.parse_args(argv)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="%(asctime)s %(name)-12s %(message)s",
                        datefmt="%H:%M:%S")
    signal.signal(signal.SIGINT, _interrupt)
    signal.signal(signal.SIGTERM, _interrupt)
    ca = TestCA(Path(tempfile.mkdtemp(prefix="vorta-sim-ca-"))) if args.tls else None
    hosts = [FakeCDNHost(tls=ca, latency=args.latency_ms / 1000).start() for _ in range(args.hosts)]
    try:
        print("fake CDN hosts (every code unknown; any non-empty X-API-KEY accepted)")
        for h in hosts:
            print(f"  {h.url}")
        if ca:
            print(f"  CA file: {ca.ca_file}")
        print("Ctrl+C stops them.", flush=True)
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        for h in hosts:
            h.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
