"""The agent's outside world in one object: a fake UTM and a fake cloud, with the agent
configuration that points at both. Used by the command line and by other scripts."""

import uuid
from pathlib import Path
from typing import Any, Dict, List, Optional

from .agentconfig import agent_config, merge
from .aloop import LoopThread, shared_loop
from .cloud import FakeCloud
from .tls import TestCA
from .utm import FakeUTM

DEMO_TYPES = ("ReplyNATTN", "Ticket", "WayBill_v4", "FORM2REGINFO")


def demo_document(doc_type: str, doc_id: str) -> str:
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<Documents Version="1.0"><Document><{doc_type}>'
        f"<Identity>{doc_id}</Identity><Note>simulated document</Note>"
        f"</{doc_type}></Document></Documents>\n"
    )


class Simulator:
    def __init__(self, *, utm_port: int = 0, cloud_port: int = 0, tls_dir: Optional[Path] = None,
                 loop: Optional[LoopThread] = None) -> None:
        lt = loop or shared_loop()
        self.ca = TestCA(tls_dir) if tls_dir is not None else None
        self.utm = FakeUTM(port=utm_port, loop=lt)
        self.cloud = FakeCloud(port=cloud_port, tls=self.ca, loop=lt)

    def start(self) -> "Simulator":
        self.utm.start()
        try:
            self.cloud.start()
        except BaseException:
            self.utm.stop()
            raise
        return self

    def stop(self) -> None:
        self.cloud.stop()
        self.utm.stop()

    def __enter__(self) -> "Simulator":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def add_demo_docs(self, count: int) -> List[str]:
        """Puts `count` documents into the UTM's outgoing folder; gives their URLs."""
        urls = []
        for n in range(count):
            doc_type = DEMO_TYPES[n % len(DEMO_TYPES)]
            doc_id = str(uuid.uuid4())
            self.utm.put_doc(doc_type, doc_id, demo_document(doc_type, doc_id))
            urls.append(self.utm.doc_url(doc_type, doc_id))
        return urls

    def agent_config(self, overrides: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        base = agent_config(self.utm.url, self.cloud.session, self.cloud.control_url, self.cloud.pool())
        return merge(base, overrides)
