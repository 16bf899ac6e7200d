"""Fake vendor cloud: the tunnel endpoint and the control API on one port, plain or TLS.

The cloud knows one session from the start (`session`), whose token the tunnel admits.
Session renewal issues a new token for a known one; activation issues a session for a known
code. Every token that the control API issues is admitted by the tunnel from then on.
"""

import logging
import secrets
from typing import Any, Dict, List, Optional

from aiohttp import web

from .aloop import LoopThread, shared_loop
from .control import (ACTIVATE_PATH, ACTIVATE_REQUEST, ROTATE_PATH, ROTATE_REQUEST, ControlEndpoint,
                      expiry, session_response)
from .httpserver import HOST, HttpServer, RecordedRequest, new_app, record
from .journal import Journal
from .tls import TestCA
from .tunnel import TUNNEL_PATH, TunnelEndpoint

log = logging.getLogger("sim.cloud")

SESSION_LIFETIME_S = 24 * 3600


def new_token() -> str:
    return "tok-" + secrets.token_hex(12)


class FakeCloud(TunnelEndpoint):
    def __init__(self, *, tls: Optional[TestCA] = None, port: int = 0,
                 loop: Optional[LoopThread] = None) -> None:
        lt = loop or shared_loop()
        super().__init__(lt)
        self.tls = tls
        self._server = HttpServer(self._make_app, port=port,
                                  ssl_context=tls.server_context() if tls else None)
        self.session: Dict[str, str] = {
            "token": new_token(),
            "connection_id": "conn-0001",
            "company_id": "company-0001",
            "fsrar_id": "030000000001",
            "expires_at": expiry(30 * 24 * 3600),
        }
        self.add_token(self.session["token"])
        # Pool that a successful renewal hands out (None: the answer carries no pool).
        self.rotate_pool: Optional[List[Dict[str, Any]]] = None
        self.activation_codes: Dict[str, Dict[str, str]] = {}
        self.rotate = ControlEndpoint(ROTATE_PATH, ROTATE_REQUEST, self._default_rotate,
                                      self.add_token, self.fault)
        self.activate = ControlEndpoint(ACTIVATE_PATH, ACTIVATE_REQUEST, self._default_activate,
                                        self.add_token, self.fault)
        self.other_requests: Journal[RecordedRequest] = Journal("other request at the cloud")

    # -- lifecycle and addresses -----------------------------------------------------------

    def start(self) -> "FakeCloud":
        self._lt.run(self._server.start())
        log.info("cloud listening: tunnel %s, control API %s", self.tunnel_url, self.control_url)
        return self

    def stop(self) -> None:
        self._lt.call(self.drop_all)
        self._lt.run(self._server.stop())

    def __enter__(self) -> "FakeCloud":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def port(self) -> int:
        return self._server.port

    @property
    def control_url(self) -> str:
        """Base URL of the control API (the agent's `activation_url`)."""
        return f"{'https' if self.tls else 'http'}://{HOST}:{self.port}"

    @property
    def tunnel_url(self) -> str:
        return f"{'wss' if self.tls else 'ws'}://{HOST}:{self.port}{TUNNEL_PATH}"

    def pool(self, kind: str = "primary", weight: int = 1) -> List[Dict[str, Any]]:
        """A tunnel pool of one entry: this cloud's tunnel endpoint."""
        return [{"url": self.tunnel_url, "kind": kind, "weight": weight}]

    def add_activation_code(self, code: str, **identity: str) -> None:
        """Activation with `code` will succeed; identity may set connection_id, company_id, fsrar_id."""
        self.activation_codes[code] = identity

    # -- default answers of the control API ------------------------------------------------

    def _default_rotate(self, body: Dict[str, Any]) -> Dict[str, Any]:
        if body["token"] not in self.tokens:
            return session_response(False, error="invalid_token")
        return session_response(True, token=new_token(), connection_id=self.session["connection_id"],
                                expires_at=expiry(SESSION_LIFETIME_S), tunnel_pool=self.rotate_pool)

    def _default_activate(self, body: Dict[str, Any]) -> Dict[str, Any]:
        identity = self.activation_codes.get(body["code"])
        if identity is None:
            return session_response(False, error="invalid_code")
        fields = {k: identity.get(k, self.session[k]) for k in ("connection_id", "company_id", "fsrar_id")}
        return session_response(True, token=new_token(), expires_at=expiry(SESSION_LIFETIME_S),
                                tunnel_pool=self.pool(), **fields)

    # -- serving ---------------------------------------------------------------------------

    def _make_app(self) -> web.Application:
        app = new_app()
        app.router.add_route("*", ROTATE_PATH, self.rotate.handle)
        app.router.add_route("*", ACTIVATE_PATH, self.activate.handle)
        app.router.add_route("GET", "/{tail:.*}", self._get)
        app.router.add_route("*", "/{tail:.*}", self._other)
        return app

    async def _get(self, request: web.Request) -> web.StreamResponse:
        if request.headers.get("Upgrade", "").lower() == "websocket" or request.path in self.accept_paths:
            return await self.handle(request)
        return await self._other(request)

    async def _other(self, request: web.Request) -> web.StreamResponse:
        rec = await record(request)
        self.other_requests.append(rec)
        log.info("cloud: unexpected %s %s -> 404", rec.method, rec.path)
        return web.Response(status=404, text="not found\n")
