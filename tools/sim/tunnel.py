"""The cloud's tunnel endpoint: the WebSocket server that the agent logs in to.

It admits a handshake only with "Authorization: Bearer <token>" for a token it knows, records
every handshake and every frame, checks each frame against the agent's contract (faults go to
`violations`), answers pings with pongs and acknowledges pushed documents (both switchable),
and lets a test send RPC requests, acknowledgements and arbitrary or broken frames, and close or
drop the connection.
"""

import asyncio
import base64
import itertools
import json
import logging
import socket
import struct
import threading
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Set, Tuple, Union

from aiohttp import WSMsgType, web

from .aloop import LoopThread
from .frames import check_agent_frame, describe, doc_ack_frame, rpc_frame
from .httpserver import first_header
from .journal import Journal

log = logging.getLogger("sim.cloud")

TUNNEL_PATH = "/ws/egais"


@dataclass
class Handshake:
    number: int
    path: str  # the raw request target, with its query
    headers: List[Tuple[str, str]]
    status: int = 0  # 101 when admitted
    faults: List[str] = field(default_factory=list)

    def header(self, name: str) -> Optional[str]:
        return first_header(self.headers, name)

    def __repr__(self) -> str:
        return f"<handshake {self.number} {self.path} -> {self.status}>"


@dataclass(eq=False)
class Frame:
    """One WebSocket message; `conn` is the number of the connection that carried it."""

    conn: int
    data: Optional[Dict[str, Any]]
    raw: Union[str, bytes]
    binary: bool = False
    faults: List[str] = field(default_factory=list)

    @property
    def type(self) -> Optional[str]:
        return self.data.get("type") if isinstance(self.data, dict) else None

    def __repr__(self) -> str:
        return f"<#{self.conn} {describe(self.data, self.raw)}>"


class Connection:
    def __init__(self, number: int, handshake: Handshake, token: str, ws: web.WebSocketResponse,
                 transport: Optional[asyncio.Transport]) -> None:
        self.number = number
        self.handshake = handshake
        self.token = token
        self.connection_id = handshake.header("X-Connection-Id")
        self.close_code: Optional[int] = None
        self.closed = threading.Event()
        self._ws = ws
        self._transport = transport
        self._closing: Optional[asyncio.Future] = None

    @property
    def open(self) -> bool:
        return not self.closed.is_set()

    def wait_closed(self, timeout: float = 10.0) -> Optional[int]:
        """Waits until the connection is gone; gives the close code (1006 when it was cut
        without a close frame)."""
        if not self.closed.wait(timeout):
            raise TimeoutError(f"tunnel connection {self.number} still open after {timeout:g} s")
        return self.close_code

    def __repr__(self) -> str:
        return f"<connection {self.number} {'open' if self.open else 'closed'}>"


class RpcAnswer:
    """The agent's answer to one "rpc" frame: an "rpc_reply" or an "error" frame."""

    def __init__(self, frame: Dict[str, Any]) -> None:
        self.frame = frame

    type = property(lambda self: self.frame.get("type"))
    is_error = property(lambda self: self.frame.get("type") == "error")
    status = property(lambda self: self.frame.get("status"))
    headers = property(lambda self: self.frame.get("headers") or {})
    body = property(lambda self: base64.b64decode(self.frame.get("body_b64") or ""))
    code = property(lambda self: self.frame.get("code"))
    message = property(lambda self: self.frame.get("message"))

    def __repr__(self) -> str:
        return f"<answer {describe(self.frame)}>"


class TunnelEndpoint:
    def __init__(self, loop: LoopThread) -> None:
        self._lt = loop
        self.tokens: Set[str] = set()
        self.accept_paths: Set[str] = {TUNNEL_PATH}
        self.handshake_status: Optional[int] = None  # answer every handshake with this status
        self.answer_pings = True
        self.auto_ack = True
        self.ack_delete_from_utm = False
        self.handshakes: Journal[Handshake] = Journal("tunnel handshake")
        self.connections: Journal[Connection] = Journal("tunnel connection")
        self.frames: Journal[Frame] = Journal("frame from the agent")
        self.sent: Journal[Frame] = Journal("frame sent to the agent")
        self.violations: Journal[str] = Journal("contract violation")
        self._answered: Dict[str, int] = {}  # rpc id -> answers seen; loop thread only
        self._rpc_seq = itertools.count(1)

    def fault(self, text: str) -> None:
        self.violations.append(text)
        log.warning("VIOLATION: %s", text)

    # -- test-side API ---------------------------------------------------------------------

    def current(self) -> Connection:
        """The newest open connection."""
        for conn in reversed(self.connections.items()):
            if conn.open:
                return conn
        raise AssertionError("no open tunnel connection")

    def wait_connected(self, timeout: float = 10.0, *, after: Union[int, Connection] = 0) -> Connection:
        """Waits for an open connection numbered above `after` (a number or a connection)."""
        floor = after.number if isinstance(after, Connection) else after
        return self.connections.wait_for(lambda c: c.number > floor and c.open, timeout=timeout,
                                         what=f"after {floor}")

    def mark(self) -> int:
        """Index of the next frame from the agent, for `since=`."""
        return self.frames.mark()

    def wait_frame(self, frame_type: Optional[str] = None, *, timeout: float = 10.0, since: int = 0,
                   conn: Optional[Connection] = None, pred: Optional[Callable[[Frame], bool]] = None,
                   **fields: Any) -> Frame:
        """Waits for a frame from the agent of this type whose top-level keys equal `fields`."""

        def match(f: Frame) -> bool:
            return ((frame_type is None or f.type == frame_type)
                    and (conn is None or f.conn == conn.number)
                    and all(isinstance(f.data, dict) and f.data.get(k) == v for k, v in fields.items())
                    and (pred is None or pred(f)))

        what = " ".join([frame_type or "any"] + [f"{k}={v!r}" for k, v in fields.items()])
        return self.frames.wait_for(match, timeout=timeout, since=since, what=what)

    def send_raw(self, payload: Union[str, bytes], *, conn: Optional[Connection] = None) -> None:
        """Sends one message as it is: text for str, binary for bytes."""
        self._lt.run(self._send(conn or self.current(), payload))

    def send_frame(self, frame: Dict[str, Any], *, binary: bool = False,
                   conn: Optional[Connection] = None) -> None:
        text = json.dumps(frame, ensure_ascii=False)
        self.send_raw(text.encode("utf-8") if binary else text, conn=conn)

    def send_rpc(self, method: str, path: str, *, service: Optional[str] = None,
                 headers: Optional[Dict[str, str]] = None, body: Union[bytes, str, None] = None,
                 body_b64: Optional[str] = None, rpc_id: Optional[str] = None, binary: bool = False,
                 conn: Optional[Connection] = None) -> str:
        """Sends an "rpc" frame and gives its id; `body_b64` sends that text as it is."""
        rpc_id = rpc_id or f"rpc-{next(self._rpc_seq)}"
        frame = rpc_frame(rpc_id, method, path, service=service, headers=headers, body=body,
                          body_b64=body_b64)
        text = json.dumps(frame, ensure_ascii=False)
        target = conn or self.current()

        async def go() -> None:
            self._answered.setdefault(rpc_id, 0)
            await self._send(target, text.encode("utf-8") if binary else text)

        self._lt.run(go())
        return rpc_id

    def wait_answer(self, rpc_id: str, *, timeout: float = 10.0, since: int = 0) -> RpcAnswer:
        frame = self.frames.wait_for(
            lambda f: f.type in ("rpc_reply", "error") and f.data.get("id") == rpc_id,
            timeout=timeout, since=since, what=f"answer to {rpc_id}")
        return RpcAnswer(frame.data)

    def rpc(self, method: str, path: str, *, timeout: float = 10.0, **kwargs: Any) -> RpcAnswer:
        """Sends an "rpc" frame and waits for the agent's answer with the same id."""
        since = self.mark()
        return self.wait_answer(self.send_rpc(method, path, **kwargs), timeout=timeout, since=since)

    def ack(self, doc_type: str, doc_id: str, *, delete_from_utm: bool = False,
            conn: Optional[Connection] = None) -> None:
        self.send_frame(doc_ack_frame([(doc_type, doc_id, delete_from_utm)]), conn=conn)

    def close(self, code: int = 1000, message: str = "", *, conn: Optional[Connection] = None) -> None:
        """Closes the connection with a WebSocket close handshake."""
        target = conn or self.current()

        async def go() -> None:
            target._closing = asyncio.ensure_future(target._ws.close(code=code, message=message.encode()))
            await target._closing

        self._lt.run(go())

    def stop_reading(self, *, conn: Optional[Connection] = None) -> None:
        """Stops reading the connection's socket while keeping it open: the agent's writes fill
        the socket buffers and then wait, as with a cloud that hangs."""
        self._lt.call(lambda t: t.pause_reading(), (conn or self.current())._transport)

    def drop(self, *, conn: Optional[Connection] = None) -> None:
        """Cuts the TCP connection at once (reset), without a close frame."""
        self._lt.call(_abort, (conn or self.current())._transport)

    def add_token(self, token: str) -> None:
        self.tokens.add(token)

    def revoke_token(self, token: str) -> None:
        self.tokens.discard(token)

    # -- serving ---------------------------------------------------------------------------

    def drop_all(self) -> None:
        """Loop thread: cuts every open connection (used when the server stops)."""
        for conn in self.connections.items():
            if conn.open:
                _abort(conn._transport)

    async def handle(self, request: web.Request) -> web.StreamResponse:
        hs = Handshake(len(self.handshakes) + 1, request.raw_path,
                       [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers])
        hs.faults = _handshake_faults(hs)
        for text in hs.faults:
            self.fault(f"handshake {hs.number}: {text}")
        ws = web.WebSocketResponse(max_msg_size=0, compress=False)
        auth = hs.header("Authorization") or ""
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        if request.path not in self.accept_paths:
            hs.status = 404
        elif self.handshake_status is not None:
            hs.status = self.handshake_status
        elif token is None or token not in self.tokens:
            hs.status = 401
        elif not ws.can_prepare(request).ok:
            hs.status = 400
        else:
            hs.status = 101
        self.handshakes.append(hs)
        log.info("cloud: handshake %d %s -> %d", hs.number, hs.path, hs.status)
        if hs.status != 101:
            return web.Response(status=hs.status, text=f"handshake refused ({hs.status})\n")
        transport = request.transport
        await ws.prepare(request)
        conn = Connection(len(self.connections) + 1, hs, token, ws, transport)
        self.connections.append(conn)
        try:
            async for msg in ws:
                if msg.type not in (WSMsgType.TEXT, WSMsgType.BINARY):
                    break
                await self._on_message(conn, msg.data, msg.type == WSMsgType.BINARY)
            if conn._closing is not None:
                await asyncio.shield(conn._closing)
        finally:
            conn.close_code = ws.close_code
            conn.closed.set()
            log.info("cloud: connection %d closed (code %s)", conn.number, ws.close_code)
        return ws

    async def _on_message(self, conn: Connection, payload: Union[str, bytes], binary: bool) -> None:
        data, faults = check_agent_frame(payload, binary)
        kind = data.get("type") if isinstance(data, dict) else None
        rpc_id = data.get("id") if kind in ("rpc_reply", "error") else None
        if isinstance(rpc_id, str) and rpc_id:
            seen = self._answered.get(rpc_id)
            if seen is None:
                faults.append(f"answer for rpc id {rpc_id!r}, which the cloud never sent")
            elif seen > 0:
                faults.append(f"second answer for rpc id {rpc_id!r}")
            self._answered[rpc_id] = (seen or 0) + 1
        self.frames.append(Frame(conn.number, data, payload, binary, faults))
        log.info("cloud <- #%d %s", conn.number, describe(data, payload))
        for text in faults:
            self.fault(f"connection {conn.number}: {text}")
        try:
            if kind == "ping" and self.answer_pings:
                await self._send(conn, '{"type":"pong"}')
            if (kind == "doc_push" and self.auto_ack and isinstance(data.get("doc_type"), str)
                    and isinstance(data.get("doc_id"), str)):
                ack = doc_ack_frame([(data["doc_type"], data["doc_id"], self.ack_delete_from_utm)])
                await self._send(conn, json.dumps(ack))
        except ConnectionError as e:
            log.info("cloud: automatic answer not sent: %s", e)

    async def _send(self, conn: Connection, payload: Union[str, bytes]) -> None:
        if conn._ws.closed:
            raise ConnectionError(f"tunnel connection {conn.number} is closed")
        if isinstance(payload, bytes):
            await conn._ws.send_bytes(payload)
        else:
            await conn._ws.send_str(payload)
        try:
            data = json.loads(payload)
        except ValueError:
            data = None
        frame = Frame(conn.number, data if isinstance(data, dict) else None, payload, isinstance(payload, bytes))
        self.sent.append(frame)
        log.info("cloud -> #%d %s", conn.number, describe(frame.data, payload))


def _handshake_faults(hs: Handshake) -> List[str]:
    faults = []
    auth = hs.header("Authorization")
    if auth is None:
        faults.append("no Authorization header")
    elif not auth.startswith("Bearer "):
        faults.append(f"Authorization is not 'Bearer <token>': {auth!r}")
    if hs.header("X-Connection-Id") == "":
        faults.append("X-Connection-Id sent empty; it must be left out when empty")
    if hs.header("Sec-WebSocket-Protocol") is not None:
        faults.append("a sub-protocol was asked for; the tunnel uses none")
    if "deflate" in (hs.header("Sec-WebSocket-Extensions") or ""):
        faults.append("compression was offered; the tunnel uses none")
    return faults


def _abort(transport: Optional[asyncio.Transport]) -> None:
    """Resets a TCP connection: linger 0, then close without flushing."""
    if transport is None or transport.is_closing():
        return
    sock = transport.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    transport.abort()
