"""Command line of the simulator: run a fake UTM and a fake vendor cloud for a vorta-egais agent."""

import argparse
import logging
import shutil
import signal
import sys
import tempfile
import threading
from pathlib import Path
from typing import List, Optional

from .agentconfig import to_yaml, write_config
from .simulator import Simulator
from .tunnel import Connection

DESCRIPTION = """\
Starts a fake EGAIS transport module (UTM) and a fake vendor cloud (tunnel endpoint at
/ws/egais and control API) on 127.0.0.1, puts a few demo documents into the UTM's outgoing
folder, and prints an agent configuration that points at both. Then it logs, in readable form,
every frame that the agent sends and that the cloud answers, until Ctrl+C (or SIGTERM).

By default the cloud acknowledges every pushed document, answers pings with pongs and, on each
new tunnel connection, asks the agent for the UTM version through the tunnel.

For scripts: with --write-config the configuration file appears (written whole, atomically)
only once both servers listen, so a script can start the simulator in the background and wait
for that file; the simulator exits with 0 on SIGINT or SIGTERM."""

EPILOG = """\
examples:
  python3 -m tools.sim
  python3 -m tools.sim --utm-port 8080 --write-config /tmp/vorta-egais.yaml
  python3 -m tools.sim --tls --docs 0 --no-ack
  vorta-egais run --config /tmp/vorta-egais.yaml"""


def parse_args(argv: Optional[List[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="python3 -m tools.sim", description=DESCRIPTION, epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--utm-port", type=int, default=0, metavar="N", help="UTM port (default: a free port)")
    p.add_argument("--cloud-port", type=int, default=0, metavar="N",
                   help="cloud port, tunnel and control API (default: a free port)")
    p.add_argument("--docs", type=int, default=3, metavar="N",
                   help="demo documents to put into the UTM's /opt/out (default: 3)")
    p.add_argument("--write-config", metavar="PATH", type=Path,
                   help="write the agent configuration to PATH instead of printing it")
    p.add_argument("--tls", action="store_true",
                   help="serve the cloud over wss/https with a generated test CA; run the agent with "
                        "SSL_CERT_FILE set to the printed CA file")
    p.add_argument("--tls-dir", metavar="DIR", type=Path,
                   help="where to write the CA and server certificate (default: a temporary directory)")
    p.add_argument("--heartbeat-s", type=int, default=10, metavar="S", help="heartbeat_s in the configuration (default: 10)")
    p.add_argument("--scrape-interval-s", type=int, default=5, metavar="S",
                   help="scrape_interval_s in the configuration (default: 5)")
    p.add_argument("--no-ack", action="store_true", help="never acknowledge pushed documents")
    p.add_argument("--delete-from-utm", action="store_true",
                   help="ask the agent to delete acknowledged documents from the UTM")
    p.add_argument("--no-demo-rpc", action="store_true",
                   help="do not ask for the UTM version through each new tunnel connection")
    p.add_argument("--quiet", action="store_true", help="log only warnings (contract violations)")
    return p.parse_args(argv)


def main(argv: Optional[List[str]] = None) -> int:
    args = parse_args(argv)
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING if args.quiet else logging.INFO,
                        format="%(asctime)s %(name)-9s %(message)s", datefmt="%H:%M:%S")
    # Also SIGINT: a shell script that starts the simulator in the background hands it SIGINT
    # ignored, and Python then leaves it so.
    signal.signal(signal.SIGINT, _interrupt)
    signal.signal(signal.SIGTERM, _interrupt)

    tls_dir = args.tls_dir
    temp_dir = None
    if args.tls and tls_dir is None:
        temp_dir = tls_dir = Path(tempfile.mkdtemp(prefix="vorta-sim-tls-"))
    try:
        with Simulator(utm_port=args.utm_port, cloud_port=args.cloud_port,
                       tls_dir=tls_dir if args.tls else None) as sim:
            sim.cloud.auto_ack = not args.no_ack
            sim.cloud.ack_delete_from_utm = args.delete_from_utm
            urls = sim.add_demo_docs(args.docs)
            config = sim.agent_config({"advanced": {"heartbeat_s": args.heartbeat_s,
                                                    "scrape_interval_s": args.scrape_interval_s}})
            _banner(sim, urls)
            if args.write_config:
                write_config(args.write_config, config)
                print(f"agent configuration written to {args.write_config}")
                print(f"run the agent:  vorta-egais run --config {args.write_config}")
            else:
                print("--- agent configuration (vorta-egais.yaml) ---")
                print(to_yaml(config), end="")
                print("---")
            print("Ctrl+C stops the simulator.", flush=True)
            _serve(sim, demo_rpc=not args.no_demo_rpc)
    except KeyboardInterrupt:
        pass
    finally:
        if temp_dir is not None:
            shutil.rmtree(temp_dir, ignore_errors=True)
    return 0


def _interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def _banner(sim: Simulator, urls: List[str]) -> None:
    print("vorta-egais simulator")
    print(f"  UTM:          {sim.utm.url}  ({len(urls)} documents in /opt/out)")
    for url in urls:
        print(f"                  {url}")
    print(f"  cloud tunnel: {sim.cloud.tunnel_url}")
    print(f"  control API:  {sim.cloud.control_url}")
    if sim.ca is not None:
        print(f"  CA file:      {sim.ca.ca_file}")
        print(f"                (run the agent with SSL_CERT_FILE={sim.ca.ca_file})")


def _serve(sim: Simulator, demo_rpc: bool) -> None:
    """Waits for Ctrl+C; asks each new connection for the UTM version when `demo_rpc`."""
    seen = 0
    while True:
        try:
            conn = sim.cloud.connections.wait_for(lambda c: c.number > seen, timeout=1.0)
        except TimeoutError:
            continue
        seen = conn.number
        if demo_rpc:
            threading.Thread(target=_ask_version, args=(sim, conn), daemon=True).start()


def _ask_version(sim: Simulator, conn: Connection) -> None:
    log = logging.getLogger("sim.demo")
    try:
        answer = sim.cloud.rpc("GET", "/info/version", service="utm", conn=conn, timeout=30)
    except (AssertionError, TimeoutError, ConnectionError) as e:
        log.info("no answer to the demo request: %s", str(e).splitlines()[0])
        return
    if answer.is_error:
        log.info("UTM version through the tunnel: error %s: %s", answer.code, answer.message)
    else:
        log.info("UTM version through the tunnel: %d %r", answer.status, answer.body.decode("utf-8", "replace"))


if __name__ == "__main__":
    sys.exit(main())
