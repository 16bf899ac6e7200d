"""Fake True API of the marking operator: the sign-in that gives the agent its bearer.

GET {base}/auth/key answers a fresh `uuid` and a random challenge `data`; POST
{base}/auth/simpleSignIn takes that uuid and `data`, an attached CMS signature (base64) over
exactly the challenge text by a certificate of the trusted test authority, and answers a
`token`. An unknown or reused uuid, a signature that does not verify, a detached one and one
over other data are refused with 4xx and {"error_message": ...}. Any route can be given a
scripted answer instead (500 with an HTML page, invalid JSON, an empty token, a stall).

POST {base}/auth/permissive-access takes {"data": attached CMS over a 32-byte nonce} and answers
a CertTK (`access_token`, `expires_in`). GET /api/v4/true-api/cdn/info lists the CDN hosts
(`cdn_info`, any answer shape). Every other path below {base} is the relay target: with a
bearer that the fake issued it echoes method, path, headers and body as JSON; with another one,
or while `reject_bearer` is above zero, it answers 401.

{base} is "/api/v3/true-api" on the fake's own host, as the agent's `start chz` writes it. The
routes live in one table (`_routes`): further operator services go there.

    python3 -m tools.sim.trueapi --csp-dir /tmp/csp [--port N] [--tls]
"""

import argparse
import base64
import binascii
import json
import logging
import secrets
import signal
import sys
import tempfile
import threading
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Awaitable, Callable, Dict, List, Optional, Tuple

from aiohttp import web

from .aloop import LoopThread, shared_loop
from .cms import verify_attached
from .httpserver import HOST, Answer, HttpServer, RecordedRequest, new_app, record
from .journal import Journal
from .tls import TestCA

log = logging.getLogger("sim.trueapi")

API_PREFIX = "/api/v3/true-api"
CDN_INFO_PATH = "/api/v4/true-api/cdn/info"
NONCE_BYTES = 32
Handler = Callable[[RecordedRequest], Awaitable[web.StreamResponse]]


@dataclass
class SignIn:
    """One sign-in attempt as the fake judged it."""

    uuid: str
    ok: bool
    reason: str = ""
    token: str = ""


def error_json(status: int, message: str) -> web.Response:
    return web.json_response({"error_message": message}, status=status)


class FakeTrueAPI:
    """`trust` is the authority whose certificates may sign in (the fake signer's `ca_file`);
    with `tls` the fake serves HTTPS with that authority's server certificate."""

    def __init__(self, *, trust: Path, tls: Optional[TestCA] = None, port: int = 0,
                 loop: Optional[LoopThread] = None) -> None:
        self._lt = loop or shared_loop()
        self.trust = Path(trust)
        self._tls = tls
        self._server = HttpServer(self._make_app, port=port, ssl_context=tls.server_context() if tls else None)
        self._lock = threading.Lock()
        self._answers: Dict[Tuple[str, str], Answer] = {}
        self._challenges: Dict[str, str] = {}  # uuid -> data, until used
        self.challenge_bytes = 24
        self.requests: Journal[RecordedRequest] = Journal("request at the True API")
        self.sign_ins: Journal[SignIn] = Journal("sign-in at the True API")
        self.cert_tks: Journal[str] = Journal("CertTK issued by the True API")
        self.cert_tk_lifetime = 3600  # expires_in of an issued CertTK
        # The answer of the CDN-information call: any JSON value (default: {"hosts": [...]}).
        self.cdn_info: object = {"hosts": []}
        self.reject_bearer = 0  # this many relayed calls answer 401 whatever the bearer

    # -- lifecycle -------------------------------------------------------------------------

    def start(self) -> "FakeTrueAPI":
        self._lt.run(self._server.start())
        log.info("True API listening at %s", self.base)
        return self

    def stop(self) -> None:
        self._lt.run(self._server.stop())

    def __enter__(self) -> "FakeTrueAPI":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def port(self) -> int:
        return self._server.port

    @property
    def url(self) -> str:
        """The operator's host, what VORTA_EGAIS_CHZ_PROD_BASE / _SANDBOX_BASE name."""
        return f"{'https' if self._tls else 'http'}://{HOST}:{self.port}"

    @property
    def base(self) -> str:
        """The True API base that the agent signs in at."""
        return self.url + API_PREFIX

    # -- scripting -------------------------------------------------------------------------

    def set_answer(self, method: str, path: str, answer: Optional[Answer]) -> None:
        """Answers `method` on `path` (below the base, e.g. "/auth/key") with `answer` instead
        of the built-in behaviour; None goes back to it."""
        with self._lock:
            if answer is None:
                self._answers.pop((method, path), None)
            else:
                self._answers[(method, path)] = answer

    @property
    def tokens(self) -> List[str]:
        return [s.token for s in self.sign_ins if s.ok]

    def accepts_cert_tk(self, key: str) -> bool:
        """Whether key is a CertTK that this fake issued (the CDN hosts' `accept_key`)."""
        return key in self.cert_tks.items()

    # -- serving ---------------------------------------------------------------------------

    def _routes(self) -> List[Tuple[str, str, Handler]]:
        return [
            ("GET", "/auth/key", self._auth_key),
            ("POST", "/auth/simpleSignIn", self._simple_sign_in),
            ("POST", "/auth/permissive-access", self._permissive_access),
        ]

    def _make_app(self) -> web.Application:
        app = new_app()
        for method, path, handler in self._routes():
            app.router.add_route(method, API_PREFIX + path, self._wrap(method, path, handler))
        app.router.add_route("GET", CDN_INFO_PATH, self._wrap("GET", CDN_INFO_PATH, self._cdn_info))
        app.router.add_route("*", API_PREFIX + "/{tail:.*}", self._wrap("*", "relay", self._relay_echo))
        app.router.add_route("*", "/{tail:.*}", self._not_found)
        return app

    def _wrap(self, method: str, path: str, handler: Handler):
        async def serve(request: web.Request) -> web.StreamResponse:
            rec = await record(request)
            self.requests.append(rec)
            with self._lock:
                scripted = self._answers.get((method, path))
            if scripted is not None:
                return await scripted.respond(request)
            return await handler(rec)

        return serve

    async def _not_found(self, request: web.Request) -> web.StreamResponse:
        self.requests.append(await record(request))
        return error_json(404, "not found")

    async def _auth_key(self, rec: RecordedRequest) -> web.StreamResponse:
        key, data = str(uuid.uuid4()), secrets.token_urlsafe(self.challenge_bytes)
        with self._lock:
            self._challenges[key] = data
        return web.json_response({"uuid": key, "data": data})

    async def _simple_sign_in(self, rec: RecordedRequest) -> web.StreamResponse:
        try:
            body = json.loads(rec.body)
            key, signed = body["uuid"], base64.b64decode(body["data"], validate=True)
        except (ValueError, KeyError, TypeError, binascii.Error) as e:
            return self._refuse("", 400, f"malformed request: {e}")
        with self._lock:
            challenge = self._challenges.pop(key, None)  # one use only
        if challenge is None:
            return self._refuse(key, 400, "unknown or already used uuid")
        verified = await verify_attached(signed, self.trust)
        if not verified.ok:
            return self._refuse(key, 401, verified.reason)
        if verified.content != challenge.encode("utf-8"):
            return self._refuse(key, 401, "the signed data is not the challenge")
        token = "sim-bearer-" + secrets.token_hex(16)
        self.sign_ins.append(SignIn(key, True, token=token))
        return web.json_response({"token": token})

    async def _permissive_access(self, rec: RecordedRequest) -> web.StreamResponse:
        try:
            signed = base64.b64decode(json.loads(rec.body)["data"], validate=True)
        except (ValueError, KeyError, TypeError, binascii.Error) as e:
            return error_json(400, f"malformed request: {e}")
        verified = await verify_attached(signed, self.trust)
        if not verified.ok:
            return error_json(401, verified.reason)
        if len(verified.content) != NONCE_BYTES:
            return error_json(400, f"the signed nonce has {len(verified.content)} bytes, not {NONCE_BYTES}")
        token = "sim-certtk-" + secrets.token_hex(16)
        self.cert_tks.append(token)
        return web.json_response({"access_token": token, "id_token": "sim-id", "expires_in": self.cert_tk_lifetime,
                                  "token_type": "Bearer"})

    async def _cdn_info(self, rec: RecordedRequest) -> web.StreamResponse:
        if not self.accepts_cert_tk(rec.header("X-API-KEY") or ""):
            return error_json(401, "invalid api key")
        return web.json_response(self.cdn_info)

    async def _relay_echo(self, rec: RecordedRequest) -> web.StreamResponse:
        auth = rec.header("Authorization") or ""
        with self._lock:
            refuse = self.reject_bearer > 0
            if refuse:
                self.reject_bearer -= 1
        if refuse or not auth.startswith("Bearer ") or auth[len("Bearer "):] not in self.tokens:
            return error_json(401, "bearer not valid")
        return web.json_response({"method": rec.method, "path": rec.path, "headers": dict(rec.headers),
                                  "body": rec.body.decode("utf-8", "replace")},
                                 headers={"Connection": "keep-alive", "X-Echo": "1"})

    def _refuse(self, key: str, status: int, reason: str) -> web.Response:
        log.info("True API: sign-in refused (%d): %s", status, reason)
        self.sign_ins.append(SignIn(key, False, reason))
        return error_json(status, reason)


def _interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def main(argv: Optional[List[str]] = None) -> int:
    from .cryptopro import SCENARIOS, FakeCryptoPro

    p = argparse.ArgumentParser(prog="python3 -m tools.sim.trueapi", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0, metavar="N", help="port (default: a free port)")
    p.add_argument("--csp-dir", type=Path, required=True, metavar="DIR",
                   help="create the fake CryptoPro tools here; their certificates may sign in")
    p.add_argument("--scenario", default="ok", choices=SCENARIOS, help="failure the fake tools play (default: ok)")
    p.add_argument("--tls", action="store_true", help="serve HTTPS (run the agent with SSL_CERT_FILE=<CA file>)")
    args = p.parse_args(argv)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="%(asctime)s %(name)-12s %(message)s",
                        datefmt="%H:%M:%S")
    signal.signal(signal.SIGINT, _interrupt)
    signal.signal(signal.SIGTERM, _interrupt)

    ca = TestCA(Path(tempfile.mkdtemp(prefix="vorta-sim-ca-")))
    tools = FakeCryptoPro(args.csp_dir, ca=ca, scenario=args.scenario)
    with FakeTrueAPI(trust=ca.ca_file, tls=ca if args.tls else None, port=args.port) as api:
        print("fake True API and CryptoPro tools")
        print(f"  True API base: {api.base}")
        print(f"  tools:         {tools.directory} (scenario {args.scenario})")
        for c in tools.certs:
            print(f"  certificate:   {c['thumbprint']}  {c['subject']}")
        if args.tls:
            print(f"  CA file:       {ca.ca_file}")
        env = f"VORTA_EGAIS_CHZ_SANDBOX_BASE={api.url}" + (f" SSL_CERT_FILE={ca.ca_file}" if args.tls else "")
        print(f"run:  {env} vorta-egais start chz --sandbox --csp-dir {tools.directory} --config PATH")
        print("Ctrl+C stops it.", flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
