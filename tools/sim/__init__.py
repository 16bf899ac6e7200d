"""Simulator of the outside parties of the vorta-egais agent: the UTM, the vendor cloud (tunnel
endpoint and control API) and test proxies. Each fake runs on 127.0.0.1 in a background asyncio
loop and is driven through plain blocking methods; `python3 -m tools.sim` runs UTM and cloud
together for people and scripts."""

from .agentconfig import agent_config, merge, to_yaml, write_config
from .aloop import LoopThread, shared_loop
from .cloud import FakeCloud
from .connect_proxy import ConnectProxy
from .control import expiry, oversize_body, session_response
from .frames import b64, check_agent_frame, describe, doc_ack_frame, rpc_frame
from .httpserver import Answer, RecordedRequest
from .journal import Journal
from .simulator import Simulator
from .socks_proxy import Socks5Proxy
from .tls import TEST_HOSTNAME, TestCA
from .tunnel import Connection, Frame, Handshake, RpcAnswer
from .utm import FakeUTM

__all__ = [
    "Answer", "ConnectProxy", "Connection", "FakeCloud", "FakeUTM", "Frame", "Handshake", "Journal",
    "LoopThread", "RecordedRequest", "RpcAnswer", "Simulator", "Socks5Proxy", "TestCA", "agent_config",
    "b64", "check_agent_frame", "describe", "doc_ack_frame", "expiry", "merge", "oversize_body",
    "rpc_frame", "session_response", "shared_loop", "TEST_HOSTNAME", "to_yaml", "write_config",
]
