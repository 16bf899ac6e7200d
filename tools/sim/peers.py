"""Real servers that nobody here wrote, for tests that must meet the outside world's HTTP: nginx
(HTTP/1.1 and HTTPS origin), tinyproxy (HTTP proxy: CONNECT and absolute-form requests) and
dante (SOCKS5). Each runs as its own process on ephemeral 127.0.0.1 ports, with a configuration
written into its own temporary directory; none is a system service.

A proxy resolves the names its clients ask for. Each peer therefore runs in a mount namespace of
its own whose /etc/hosts also maps TEST_HOSTNAME (and ORIGIN_HOSTNAME) to 127.0.0.1, and
`with_test_names` runs any other command the same way, so the agent can be sent through a proxy
by name (it never proxies loopback addresses) to a server on this machine.

A missing program is an error, never a skip: scripts/setup-deps.sh installs them.

    python3 -m tools.sim.peers nginx [--tls-dir DIR]   runs one until Ctrl+C and prints its ports
    python3 -m tools.sim.peers tinyproxy [--connect-port 443]
    python3 -m tools.sim.peers dante
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Optional, Sequence

from .httpserver import HOST
from .tls import TEST_HOSTNAME, TestCA

# A second made-up name for origins reached through a proxy.
ORIGIN_HOSTNAME = "origin.vorta.test"

HOSTS = f"127.0.0.1 localhost\n::1 localhost\n127.0.0.1 {TEST_HOSTNAME} {ORIGIN_HOSTNAME}\n"


def _program(name: str, *candidates: str) -> str:
    for c in candidates:
        if os.access(c, os.X_OK):
            return c
    found = shutil.which(name)
    if found is None:
        raise RuntimeError(f"{name} is not installed (scripts/setup-deps.sh installs it)")
    return found


def with_test_names(cmd: Sequence[str], hosts_file: Path) -> List[str]:
    """cmd, run in a private mount namespace where /etc/hosts is hosts_file."""
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        unshare.append("--map-root-user")
    script = 'mount --bind "$0" /etc/hosts && exec "$@"'
    return [*unshare, "sh", "-c", script, str(hosts_file), *cmd]


def write_hosts(directory: Path) -> Path:
    path = Path(directory) / "hosts"
    path.write_text(HOSTS)
    return path


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Peer:
    """One real server process. Subclasses give the program, its ports and its configuration."""

    __test__ = False
    name = ""
    port_names: Sequence[str] = ("port",)

    def __init__(self, directory: Optional[Path] = None) -> None:
        self._own_dir = directory is None
        self.directory = Path(directory or tempfile.mkdtemp(prefix=f"vorta-{self.name}-"))
        self.directory.mkdir(parents=True, exist_ok=True)
        self.hosts_file = write_hosts(self.directory)
        self.ports: Dict[str, int] = {}
        self.log_file = self.directory / f"{self.name}.log"
        self._proc: Optional[subprocess.Popen] = None

    # -- what subclasses give ----------------------------------------------------------------

    def command(self, config: Path) -> List[str]:
        raise NotImplementedError

    def config_text(self) -> str:
        raise NotImplementedError

    # -- lifecycle -----------------------------------------------------------------------------

    @property
    def port(self) -> int:
        return self.ports[self.port_names[0]]

    def start(self, timeout: float = 10.0) -> "Peer":
        # A free port may be taken by someone else before the server binds it: try again then.
        for attempt in range(3):
            self.ports = {n: _free_port() for n in self.port_names}
            config = self.directory / f"{self.name}.conf"
            config.write_text(self.config_text())
            out = open(self.directory / f"{self.name}.out", "wb")
            self._proc = subprocess.Popen(with_test_names(self.command(config), self.hosts_file),
                                          stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                          start_new_session=True)
            out.close()
            if self._wait_listening(timeout):
                return self
            self.stop()
        raise RuntimeError(f"{self.name} did not start: {self.output()}")

    def _wait_listening(self, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        pending = set(self.ports.values())
        while pending and time.monotonic() < deadline:
            if self._proc.poll() is not None:
                return False
            for port in list(pending):
                try:
                    socket.create_connection((HOST, port), timeout=0.5).close()
                    pending.discard(port)
                except OSError:
                    pass
            if pending:
                time.sleep(0.05)
        return not pending

    def stop(self) -> None:
        if self._proc is None:
            return
        try:
            os.killpg(self._proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self._proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(self._proc.pid, signal.SIGKILL)
            self._proc.wait(5)
        self._proc = None

    def output(self) -> str:
        """What the server printed and logged (for failure messages)."""
        text = ""
        for f in (self.directory / f"{self.name}.out", self.log_file):
            if f.exists():
                text += f.read_text(errors="replace")
        return text

    def __enter__(self) -> "Peer":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()
        if self._own_dir:
            shutil.rmtree(self.directory, ignore_errors=True)


class Nginx(Peer):
    """nginx serving `www` (a directory of files the test fills) on four ports:
      http         plain HTTP/1.1, keep-alive
      https        TLS with the CA's server certificate (127.0.0.1, localhost, TEST_HOSTNAME)
      wrong_name   TLS with a certificate for another name only
      expired      TLS with a certificate that has expired
    and, on each, /chunked/* through SSI (so the answer is chunked, with no length), /slow/*
    like /chunked/* but at `slow_rate` bytes per second, and /short-keepalive/* whose connection
    is closed after `short_keepalive` seconds idle. The access log records the connection
    serial number and the request count on it: see `requests()`."""

    name = "nginx"
    port_names = ("http", "https", "wrong_name", "expired")

    def __init__(self, ca: TestCA, directory: Optional[Path] = None, *, slow_rate: int = 8192,
                 short_keepalive: float = 0.3) -> None:
        super().__init__(directory)
        self.ca = ca
        self.www = self.directory / "www"
        for sub in ("chunked", "slow", "short-keepalive"):
            (self.www / sub).mkdir(parents=True, exist_ok=True)
        self.slow_rate = slow_rate
        self.short_keepalive = short_keepalive
        self.access_log = self.directory / "access.log"
        self._wrong = ca.issue("wrong-name", ["elsewhere.vorta.test"])
        self._expired = ca.issue("expired", ["127.0.0.1", "localhost", TEST_HOSTNAME], expired=True)

    def put(self, path: str, body: bytes) -> None:
        """Serves body at path (for example "/doc.xml" or "/chunked/doc.html")."""
        target = self.www / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(body)

    def url(self, path: str = "/", *, port: str = "http", host: str = HOST) -> str:
        scheme = "http" if port == "http" else "https"
        return f"{scheme}://{host}:{self.ports[port]}{path}"

    def requests(self, count: int = 0, timeout: float = 5.0) -> List[Dict[str, str]]:
        """The access log: one dict per request with connection, number (on that connection),
        status, via and request. nginx logs a request just after answering it: with `count`,
        waits up to `timeout` for that many."""
        deadline = time.monotonic() + timeout
        while True:
            out = []
            if self.access_log.exists():
                for line in self.access_log.read_text().splitlines():
                    conn, number, status, via, request = line.split("\t")
                    out.append({"connection": conn, "number": number, "status": status, "via": via,
                                "request": request})
            if len(out) >= count or time.monotonic() > deadline:
                return out
            time.sleep(0.02)

    def command(self, config: Path) -> List[str]:
        nginx = _program("nginx", "/usr/sbin/nginx")
        return [nginx, "-p", str(self.directory), "-c", str(config), "-e", str(self.log_file)]

    def config_text(self) -> str:
        d = self.directory
        tls = f"""
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_certificate {self.ca.cert_file};
        ssl_certificate_key {self.ca.key_file};"""
        locations = f"""
        root {self.www};
        location /chunked/ {{ ssi on; ssi_types *; }}
        location /slow/ {{ ssi on; ssi_types *; limit_rate {self.slow_rate}; }}
        location /short-keepalive/ {{ keepalive_timeout {int(self.short_keepalive * 1000)}ms; }}"""
        servers = [f"server {{ listen {HOST}:{self.ports['http']}; {locations} }}",
                   f"server {{ listen {HOST}:{self.ports['https']} ssl; {tls} {locations} }}"]
        for port, (cert, key) in (("wrong_name", self._wrong), ("expired", self._expired)):
            servers.append(f"server {{ listen {HOST}:{self.ports[port]} ssl; ssl_certificate {cert}; "
                           f"ssl_certificate_key {key}; {locations} }}")
        return f"""
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {self.log_file} info;
events {{ worker_connections 256; }}
http {{
    default_type application/octet-stream;
    log_format peer '$connection\\t$connection_requests\\t$status\\t$http_via\\t$request';
    access_log {self.access_log} peer;
    client_body_temp_path {d}/client_body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    keepalive_timeout 60s;
    keepalive_requests 10000;
    sendfile off;
    {chr(10).join(servers)}
}}
"""


class Tinyproxy(Peer):
    """tinyproxy on one port; `connect_ports` limits the ports it opens CONNECT tunnels to
    (empty: any), so a test can make it refuse."""

    name = "tinyproxy"

    def __init__(self, directory: Optional[Path] = None, *, connect_ports: Sequence[int] = ()) -> None:
        super().__init__(directory)
        self.connect_ports = list(connect_ports)

    @property
    def url(self) -> str:
        return f"http://{HOST}:{self.port}"

    def command(self, config: Path) -> List[str]:
        return [_program("tinyproxy", "/usr/bin/tinyproxy"), "-d", "-c", str(config)]

    def config_text(self) -> str:
        lines = [f"Port {self.port}", f"Listen {HOST}", "Timeout 30", f'LogFile "{self.log_file}"',
                 "LogLevel Info", "MaxClients 32", "Allow 127.0.0.1"]
        lines += [f"ConnectPort {p}" for p in self.connect_ports]
        return "\n".join(lines) + "\n"


class Dante(Peer):
    """dante's SOCKS5 server on one port, without authentication, for clients on 127.0.0.1."""

    name = "dante"

    def url(self, scheme: str = "socks5") -> str:
        return f"{scheme}://{HOST}:{self.port}"

    def command(self, config: Path) -> List[str]:
        return [_program("danted", "/usr/sbin/danted"), "-f", str(config), "-N", "1",
                "-p", str(self.directory / "danted.pid")]

    def config_text(self) -> str:
        user = "root" if os.geteuid() == 0 else os.environ.get("USER", "nobody")
        return f"""logoutput: {self.log_file}
internal: {HOST} port = {self.port}
external: {HOST}
clientmethod: none
socksmethod: none
user.privileged: {user}
user.unprivileged: {"nobody" if os.geteuid() == 0 else user}
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
}}
socks pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  command: connect
  log: connect
}}
"""


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.sim.peers", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("peer", choices=("nginx", "tinyproxy", "dante"))
    p.add_argument("--tls-dir", type=Path, help="nginx: where the test CA goes (default: a temporary directory)")
    p.add_argument("--connect-port", type=int, action="append", default=[],
                   help="tinyproxy: allow CONNECT only to this port (repeatable)")
    args = p.parse_args(argv)
    if args.peer == "nginx":
        ca = TestCA(args.tls_dir or tempfile.mkdtemp(prefix="vorta-peers-tls-"))
        peer: Peer = Nginx(ca)
    elif args.peer == "tinyproxy":
        peer = Tinyproxy(connect_ports=args.connect_port)
    else:
        peer = Dante()
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    with peer:
        print(f"{peer.name} running in {peer.directory}", flush=True)
        for name, port in peer.ports.items():
            print(f"  {name:11s} {HOST}:{port}", flush=True)
        if isinstance(peer, Nginx):
            print(f"  CA file     {peer.ca.ca_file}", flush=True)
        try:
            while not stop:
                time.sleep(0.2)
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
