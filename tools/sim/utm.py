"""Fake UTM: the local HTTP server of the EGAIS transport module, as the agent sees it.

It holds outgoing documents, lists them at GET /opt/out, serves and deletes them at
/opt/out/{type}/{id}, answers /info/version, answers every other request with a settable
default, records every request, and can go down (its port refuses connections) and come back.
"""

import logging
import re
import threading
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple

from aiohttp import web

from .aloop import LoopThread, shared_loop
from .httpserver import HOST, Answer, HttpServer, RecordedRequest, new_app, record
from .journal import Journal
from .listing import opt_out_listing

log = logging.getLogger("sim.utm")

DOC_PATH = re.compile(r"^/opt/out/([^/]+)/([^/]+)$")
XML_TYPE = "application/xml;charset=UTF-8"


@dataclass
class Doc:
    doc_type: str
    doc_id: str
    body: bytes
    headers: Dict[str, str] = field(default_factory=dict)


class FakeUTM:
    def __init__(self, *, port: int = 0, version: str = "4.2.0", loop: Optional[LoopThread] = None):
        self._lt = loop or shared_loop()
        self._server = HttpServer(self._make_app, port=port)
        self._lock = threading.Lock()
        self._docs: Dict[Tuple[str, str], Doc] = {}
        self._answers: Dict[Tuple[str, str], Answer] = {}
        self.set_version(version)
        # Answer to any request that is neither a listing, a document nor a scripted path.
        self.default_answer = Answer(200, b"<?xml version=\"1.0\"?><A><ver>2</ver></A>",
                                     {"Content-Type": XML_TYPE})
        self.delete_status = 200
        self.listing_break_after: Optional[int] = None
        self.listing_extra: List[str] = []
        self.requests: Journal[RecordedRequest] = Journal("request at the UTM")

    # -- lifecycle -------------------------------------------------------------------------

    def start(self) -> "FakeUTM":
        self._lt.run(self._server.start())
        log.info("UTM listening at %s", self.url)
        return self

    def stop(self) -> None:
        self._lt.run(self._server.stop())

    def go_down(self) -> None:
        """Closes the listening socket and open connections: connects are refused from now on."""
        self.stop()
        log.info("UTM down (port %d refuses connections)", self.port)

    def come_up(self) -> None:
        """Listens again on the same port, with the same documents and settings."""
        self.start()

    @property
    def is_up(self) -> bool:
        return self._server.running

    @property
    def port(self) -> int:
        return self._server.port

    @property
    def url(self) -> str:
        return f"http://{HOST}:{self.port}"

    def __enter__(self) -> "FakeUTM":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    # -- documents -------------------------------------------------------------------------

    def put_doc(self, doc_type: str, doc_id: str, body, headers: Optional[Dict[str, str]] = None) -> Doc:
        """Adds a document to the outgoing folder, or replaces one it holds. Without `headers`
        it is served with "Content-Type" and "x-doc-id" (the identifier)."""
        data = body.encode("utf-8") if isinstance(body, str) else bytes(body)
        if headers is None:
            # One name in lower case on purpose: the agent must pass it on canonicalised.
            headers = {"Content-Type": XML_TYPE, "x-doc-id": doc_id}
        doc = Doc(doc_type, doc_id, data, dict(headers))
        with self._lock:
            self._docs[(doc_type, doc_id)] = doc
        return doc

    def remove_doc(self, doc_type: str, doc_id: str) -> None:
        with self._lock:
            self._docs.pop((doc_type, doc_id), None)

    def doc(self, doc_type: str, doc_id: str) -> Optional[Doc]:
        with self._lock:
            return self._docs.get((doc_type, doc_id))

    def doc_keys(self) -> List[Tuple[str, str]]:
        with self._lock:
            return list(self._docs)

    def doc_url(self, doc_type: str, doc_id: str) -> str:
        return f"{self.url}/opt/out/{doc_type}/{doc_id}"

    # -- scripted answers ------------------------------------------------------------------

    def set_answer(self, method: str, path: str, answer: Optional[Answer]) -> None:
        """Answers `method` (or "*" for any) on `path` (without query) with `answer`, ahead of
        the built-in behaviour; None removes the override."""
        with self._lock:
            if answer is None:
                self._answers.pop((method, path), None)
            else:
                self._answers[(method, path)] = answer

    def set_version(self, body="4.2.0", *, status: int = 200, delay: float = 0.0, hang: bool = False) -> None:
        self.set_answer("GET", "/info/version",
                        Answer(status, body, {"Content-Type": "text/plain;charset=UTF-8"}, delay, hang))

    # -- observation -----------------------------------------------------------------------

    def wait_request(
        self,
        method: Optional[str] = None,
        path: Optional[str] = None,
        *,
        timeout: float = 10.0,
        since: int = 0,
        pred: Optional[Callable[[RecordedRequest], bool]] = None,
    ) -> RecordedRequest:
        """Waits for a request with this method and path (path compared without its query)."""

        def match(r: RecordedRequest) -> bool:
            return ((method is None or r.method == method)
                    and (path is None or r.path_only == path)
                    and (pred is None or pred(r)))

        return self.requests.wait_for(match, timeout=timeout, since=since,
                                      what=f"{method or '*'} {path or '*'}")

    # -- serving ---------------------------------------------------------------------------

    def _make_app(self) -> web.Application:
        app = new_app()
        app.router.add_route("*", "/{tail:.*}", self._handle)
        return app

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        rec = await record(request)
        self.requests.append(rec)
        log.info("UTM <- %s %s", rec.method, rec.path)
        path = request.path
        with self._lock:
            scripted = self._answers.get((request.method, path)) or self._answers.get(("*", path))
        if scripted is not None:
            return await scripted.respond(request)
        if path == "/opt/out" and request.method == "GET":
            return self._listing()
        m = DOC_PATH.match(path)
        if m and request.method in ("GET", "DELETE"):
            return self._document(request.method, m.group(1), m.group(2))
        return await self.default_answer.respond(request)

    def _listing(self) -> web.Response:
        with self._lock:
            urls = [self.doc_url(t, i) for (t, i) in self._docs] + list(self.listing_extra)
        body = opt_out_listing(urls, break_after=self.listing_break_after)
        return web.Response(body=body, headers={"Content-Type": XML_TYPE})

    def _document(self, method: str, doc_type: str, doc_id: str) -> web.Response:
        with self._lock:
            doc = self._docs.get((doc_type, doc_id))
            if doc is not None and method == "DELETE":
                del self._docs[(doc_type, doc_id)]
        if doc is None:
            return web.Response(status=404, text="document not found")
        if method == "DELETE":
            return web.Response(status=self.delete_status)
        return web.Response(body=doc.body, headers=doc.headers)
