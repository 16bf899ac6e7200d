"""An aiohttp server on 127.0.0.1 that can be stopped and started again on the same port,
and the scripted answer that the fakes give when a test overrides their behaviour."""

import asyncio
import ssl
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple, Union

from aiohttp import web

HOST = "127.0.0.1"
STOPPING = "sim.stopping"  # application key: an asyncio.Event set when the server stops


@dataclass
class Answer:
    """What to answer to one HTTP request.

    `delay` seconds pass before the answer; with `hang` no answer is ever sent. When the server
    stops meanwhile, the connection is dropped without an answer.
    """

    status: int = 200
    body: Union[bytes, str] = b""
    headers: Dict[str, str] = field(default_factory=dict)
    delay: float = 0.0
    hang: bool = False

    async def respond(self, request: web.BaseRequest) -> web.Response:
        if self.hang or self.delay > 0:
            try:
                await asyncio.wait_for(request.app[STOPPING].wait(), None if self.hang else self.delay)
            except asyncio.TimeoutError:
                pass
            else:
                if request.transport is not None:
                    request.transport.abort()
                raise asyncio.CancelledError  # aiohttp then closes the connection quietly
        body = self.body.encode("utf-8") if isinstance(self.body, str) else self.body
        return web.Response(status=self.status, body=body, headers=self.headers)


def first_header(headers: List[Tuple[str, str]], name: str) -> Optional[str]:
    """The first value of a header in a list of (name, value), names compared without regard
    to letter case."""
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


@dataclass
class RecordedRequest:
    """One HTTP request as it arrived: `path` is the raw request target (with its query),
    `headers` the header lines with their names spelled as sent."""

    method: str
    path: str
    headers: List[Tuple[str, str]]
    body: bytes

    def header(self, name: str) -> Optional[str]:
        return first_header(self.headers, name)

    @property
    def path_only(self) -> str:
        return self.path.split("?", 1)[0]

    def __repr__(self) -> str:
        return f"<{self.method} {self.path} body={len(self.body)}B>"


async def record(request: web.BaseRequest) -> RecordedRequest:
    headers = [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers]
    body = await request.read()
    return RecordedRequest(request.method, request.raw_path, headers, body)


class HttpServer:
    def __init__(
        self,
        make_app: Callable[[], web.Application],
        *,
        port: int = 0,
        ssl_context: Optional[ssl.SSLContext] = None,
    ) -> None:
        self._make_app = make_app
        self.port = port
        self._ssl = ssl_context
        self._runner: Optional[web.AppRunner] = None
        self._stopping: Optional[asyncio.Event] = None

    @property
    def running(self) -> bool:
        return self._runner is not None

    async def start(self) -> None:
        if self._runner is not None:
            return
        app = self._make_app()
        app[STOPPING] = self._stopping = asyncio.Event()
        runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await runner.setup()
        site = web.TCPSite(
            runner, HOST, self.port, ssl_context=self._ssl, shutdown_timeout=1.0, reuse_address=True
        )
        try:
            await site.start()
        except BaseException:
            await runner.cleanup()
            raise
        self._runner = runner
        self.port = runner.addresses[0][1]

    async def stop(self) -> None:
        """Closes the listening socket and every open connection; pending requests are dropped."""
        runner, self._runner = self._runner, None
        if runner is not None:
            self._stopping.set()
            await runner.cleanup()


def new_app() -> web.Application:
    # Documents and proxied bodies can be several megabytes.
    return web.Application(client_max_size=64 * 1024 * 1024)
