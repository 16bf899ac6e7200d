"""A stand-in for the agent's end of the tunnel, built on the websockets library, so the fake
cloud can be tested without the agent."""

import asyncio
import json
import ssl
import threading
import urllib.parse
from typing import Any, Dict, List, Optional, Tuple, Union

import websockets

from tools.sim import Journal, shared_loop

Message = Union[str, bytes]


class WsClient:
    def __init__(self, url: str, headers: Optional[List[Tuple[str, str]]] = None,
                 ssl_context: Optional[ssl.SSLContext] = None, sock=None) -> None:
        self.url = url
        self._headers = headers or []
        self._ssl = ssl_context
        self._sock = sock
        self._lt = shared_loop()
        self._ws = None
        self.received: Journal[Message] = Journal("message from the cloud")
        self.closed = threading.Event()
        self.close_code: Optional[int] = None
        self.close_reason = ""

    def connect(self) -> "WsClient":
        """Opens the connection; a refused handshake raises websockets' InvalidStatusCode."""

        extra = {}
        if self._sock is not None and self._ssl is not None:
            extra["server_hostname"] = urllib.parse.urlsplit(self.url).hostname

        async def go() -> None:
            self._ws = await websockets.connect(self.url, extra_headers=self._headers, ssl=self._ssl,
                                                sock=self._sock, compression=None, ping_interval=None,
                                                open_timeout=5, max_size=None, **extra)
            asyncio.ensure_future(self._read())

        self._lt.run(go())
        return self

    async def _read(self) -> None:
        try:
            async for message in self._ws:
                self.received.append(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.close_code, self.close_reason = self._ws.close_code, self._ws.close_reason
            self.closed.set()
            self.received.close(f"connection closed with code {self.close_code}")

    def send(self, message: Union[Dict[str, Any], Message]) -> None:
        payload = json.dumps(message) if isinstance(message, dict) else message
        self._lt.run(self._ws.send(payload))

    def wait_message(self, *, timeout: float = 5.0, since: int = 0) -> Message:
        return self.received.wait_for(timeout=timeout, since=since)

    def wait_frame(self, frame_type: Optional[str] = None, *, timeout: float = 5.0, since: int = 0) -> Dict[str, Any]:
        def match(message: Message) -> bool:
            try:
                data = json.loads(message)
            except ValueError:
                return False
            return frame_type is None or (isinstance(data, dict) and data.get("type") == frame_type)

        return json.loads(self.received.wait_for(match, timeout=timeout, since=since, what=frame_type or ""))

    def wait_closed(self, timeout: float = 5.0) -> Optional[int]:
        if not self.closed.wait(timeout):
            raise TimeoutError(f"connection to {self.url} still open after {timeout} s")
        return self.close_code

    def close(self) -> None:
        if self._ws is not None:
            self._lt.run(self._ws.close())
            self.closed.wait(5)

    def __enter__(self) -> "WsClient":
        return self.connect()

    def __exit__(self, *exc: object) -> None:
        self.close()
