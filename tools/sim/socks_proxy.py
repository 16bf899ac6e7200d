"""A minimal SOCKS5 proxy (RFC 1928): no authentication, CONNECT only, to an IPv4 address or a
host name (an IPv6 address is answered "address type not supported")."""

import asyncio
import ipaddress
import struct

from .proxy import NotAllowed, ProxyRecord, TestProxy, log

VERSION = 5
NO_AUTH, NO_ACCEPTABLE = 0x00, 0xFF
CMD_CONNECT = 1
ATYP_IPV4, ATYP_DOMAIN, ATYP_IPV6 = 1, 3, 4
REP_OK, REP_FAILURE, REP_NOT_ALLOWED, REP_REFUSED = 0x00, 0x01, 0x02, 0x05
REP_CMD_UNSUPPORTED, REP_ATYP_UNSUPPORTED = 0x07, 0x08


def _reply(code: int) -> bytes:
    # Bound address 0.0.0.0:0: the client has no use for it here.
    return bytes([VERSION, code, 0, ATYP_IPV4, 0, 0, 0, 0, 0, 0])


class Socks5Proxy(TestProxy):
    scheme = "socks5"

    async def handle_client(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        version, count = await reader.readexactly(2)
        methods = await reader.readexactly(count)
        if version != VERSION or NO_AUTH not in methods:
            log.info("socks5 proxy: greeting version %d methods %s refused", version, list(methods))
            writer.write(bytes([VERSION, NO_ACCEPTABLE]))
            return
        writer.write(bytes([VERSION, NO_AUTH]))

        version, command, _, atyp = await reader.readexactly(4)
        if atyp == ATYP_IPV4:
            host, kind = str(ipaddress.IPv4Address(await reader.readexactly(4))), "ipv4"
        elif atyp == ATYP_DOMAIN:
            (length,) = await reader.readexactly(1)
            host, kind = (await reader.readexactly(length)).decode("latin-1"), "domain"
        elif atyp == ATYP_IPV6:
            host = str(ipaddress.IPv6Address(await reader.readexactly(16)))
            (port,) = struct.unpack("!H", await reader.readexactly(2))
            self.tunnels.append(ProxyRecord(host, port, "ipv6", refused=True, error="IPv6 not supported"))
            writer.write(_reply(REP_ATYP_UNSUPPORTED))
            return
        else:
            writer.write(_reply(REP_ATYP_UNSUPPORTED))
            return
        (port,) = struct.unpack("!H", await reader.readexactly(2))
        if version != VERSION or command != CMD_CONNECT:
            writer.write(_reply(REP_CMD_UNSUPPORTED))
            return
        rec = ProxyRecord(host, port, kind)
        try:
            target = await self.open_target(rec)
        except NotAllowed:
            writer.write(_reply(REP_NOT_ALLOWED))
            return
        except ConnectionRefusedError:
            writer.write(_reply(REP_REFUSED))
            return
        except OSError:
            writer.write(_reply(REP_FAILURE))
            return
        writer.write(_reply(REP_OK))
        await writer.drain()
        await self.pump((reader, writer), target)
