"""A till's view of the agent's local API: requests over HTTP and over HTTPS with the
certificate pinned by its logged fingerprint, and the fingerprint's log line."""

import hashlib
import http.client
import json
import ssl
import time
from dataclasses import dataclass
from typing import Any, Dict, Optional

FINGERPRINT = r"localapi: TLS-сертификат (?:сгенерирован|загружен) \(отпечаток для пиннинга на кассе\)  fingerprint=([0-9A-F:]{95})"


def fingerprint_of(der: bytes) -> str:
    digest = hashlib.sha256(der).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


@dataclass
class Answer:
    status: int
    body: bytes
    headers: Dict[str, str]
    peer_fingerprint: Optional[str] = None

    def json(self) -> Any:
        return json.loads(self.body)


def request(port: int, method: str, path: str, body: Any = None, *, tls: bool = False,
            headers: Optional[Dict[str, str]] = None, timeout: float = 5.0, wait: float = 5.0) -> Answer:
    """One request; a refused connection is retried for `wait` seconds (the listener may still be
    starting). A dict or list body is sent as JSON, bytes and str as they are."""
    data = json.dumps(body).encode() if isinstance(body, (dict, list)) else (
        body.encode() if isinstance(body, str) else body)
    deadline = time.monotonic() + wait
    while True:
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE  # the till pins the fingerprint instead
            conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=ctx)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            try:
                conn.request(method, path, body=data, headers=headers or {})
            except (BrokenPipeError, ConnectionResetError):
                # The agent may answer a body it refuses before the body is all sent, and then
                # close: its answer is already on the way, so it is read like any other.
                pass
            resp = conn.getresponse()
            peer = fingerprint_of(conn.sock.getpeercert(binary_form=True)) if tls else None
            return Answer(resp.status, resp.read(), {k: v for k, v in resp.getheaders()}, peer)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
        finally:
            conn.close()
