"""What the two test proxies share: a TCP server on 127.0.0.1, a record of every tunnel they
were asked for, a switch to refuse, and the byte pump between client and target.

They only ever connect to loopback addresses; `aliases` maps made-up host names to one (by
default TEST_HOSTNAME to 127.0.0.1), so an agent can dial a name that only the proxy resolves.
That matters because clients commonly bypass proxies for loopback addresses and "localhost".
"""

import asyncio
import ipaddress
import logging
import socket
from dataclasses import dataclass
from typing import Dict, Optional, Set, Tuple

from .aloop import LoopThread, shared_loop
from .httpserver import HOST
from .journal import Journal
from .tls import TEST_HOSTNAME

log = logging.getLogger("sim.proxy")


@dataclass
class ProxyRecord:
    host: str  # as the client named it
    port: int
    address_type: str  # "ipv4", "domain" or "ipv6"
    refused: bool = False
    error: str = ""

    @property
    def target(self) -> str:
        return f"{self.host}:{self.port}"


class NotAllowed(Exception):
    pass


class TestProxy:
    __test__ = False
    scheme = ""

    def __init__(self, *, port: int = 0, loop: Optional[LoopThread] = None) -> None:
        self._lt = loop or shared_loop()
        self.port = port
        self.refuse = False
        self.aliases: Dict[str, str] = {TEST_HOSTNAME: HOST}
        self.tunnels: Journal[ProxyRecord] = Journal(f"{self.scheme} proxy tunnel")
        self._server: Optional[asyncio.base_events.Server] = None
        self._tasks: Set[asyncio.Task] = set()

    @property
    def url(self) -> str:
        return f"{self.scheme}://{HOST}:{self.port}"

    def start(self) -> "TestProxy":
        async def go() -> None:
            self._server = await asyncio.start_server(self._serve, HOST, self.port)
            self.port = self._server.sockets[0].getsockname()[1]

        self._lt.run(go())
        log.info("%s proxy listening at %s", self.scheme, self.url)
        return self

    def stop(self) -> None:
        async def go() -> None:
            if self._server is not None:
                self._server.close()
                await self._server.wait_closed()
                self._server = None
            for task in list(self._tasks):
                task.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)

        self._lt.run(go())

    def __enter__(self) -> "TestProxy":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def wait_tunnel(self, *, timeout: float = 10.0, since: int = 0) -> ProxyRecord:
        return self.tunnels.wait_for(timeout=timeout, since=since)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        self._tasks.add(task)
        try:
            await self.handle_client(reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError) as e:
            log.info("%s proxy: client gone: %s", self.scheme, e)
        finally:
            writer.close()
            self._tasks.discard(task)

    async def handle_client(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        raise NotImplementedError

    async def open_target(self, rec: ProxyRecord) -> Tuple[asyncio.StreamReader, asyncio.StreamWriter]:
        """Connects to the target of `rec` (recorded first), or raises NotAllowed / OSError."""
        self.tunnels.append(rec)
        log.info("%s proxy: tunnel to %s (%s)%s", self.scheme, rec.target, rec.address_type,
                 " refused" if self.refuse else "")
        if self.refuse:
            rec.refused = True
            raise NotAllowed("refused by the test")
        host = self.aliases.get(rec.host, rec.host)
        try:
            infos = await asyncio.get_running_loop().getaddrinfo(host, rec.port, type=socket.SOCK_STREAM)
            addresses = [i[4][0] for i in infos if ipaddress.ip_address(i[4][0].split("%")[0]).is_loopback]
            if not addresses:
                raise NotAllowed("not a loopback target")
            return await asyncio.open_connection(addresses[0], rec.port)
        except (OSError, NotAllowed) as e:
            rec.error = str(e)
            raise

    @staticmethod
    async def pump(client: Tuple[asyncio.StreamReader, asyncio.StreamWriter],
                   target: Tuple[asyncio.StreamReader, asyncio.StreamWriter]) -> None:
        """Copies bytes both ways until either side closes."""

        async def copy(src: asyncio.StreamReader, dst: asyncio.StreamWriter) -> None:
            try:
                while data := await src.read(65536):
                    dst.write(data)
                    await dst.drain()
            except ConnectionError:
                pass
            finally:
                dst.close()

        await asyncio.gather(copy(client[0], target[1]), copy(target[0], client[1]))
