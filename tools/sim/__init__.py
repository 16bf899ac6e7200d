"""Simulator of the outside parties of the vorta-egais agent. Each fake runs on 127.0.0.1 in a
background asyncio loop and is driven through plain blocking methods."""

from .aloop import LoopThread, shared_loop
from .httpserver import Answer, RecordedRequest
from .journal import Journal
from .utm import FakeUTM

__all__ = ["Answer", "FakeUTM", "Journal", "LoopThread", "RecordedRequest", "shared_loop"]
