"""A small blocking HTTP client for tests, which sends exactly the headers it is given."""

import http.client
import ssl
import urllib.parse
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple, Union

from tools.sim.httpserver import first_header


@dataclass
class Response:
    status: int
    headers: List[Tuple[str, str]]
    body: bytes

    def header(self, name: str) -> Optional[str]:
        return first_header(self.headers, name)


def request(method: str, url: str, body: Union[bytes, str, None] = None,
            headers: Optional[Dict[str, str]] = None, *, timeout: float = 5.0,
            ssl_context: Optional[ssl.SSLContext] = None) -> Response:
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=timeout, context=ssl_context)
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    data = body.encode("utf-8") if isinstance(body, str) else body
    try:
        conn.request(method, target, body=data, headers=headers or {})
        resp = conn.getresponse()
        return Response(resp.status, resp.getheaders(), resp.read())
    finally:
        conn.close()
