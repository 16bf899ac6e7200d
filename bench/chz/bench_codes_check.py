"""Online code checks through the tunnel against the direct path, in one run.

A running `vorta-egais run` has marking on, a CertTK minted at the simulator's permissive-access
service, and three CDN hosts of the simulator over HTTPS that answer at once. Each round, one
after another:
  - status: a "__status" request through the tunnel (what the tunnel itself costs, no network);
  - check:  a "__codes_check" request with CODES codes through the tunnel (the agent sends
            ceil(CODES / 100) HTTPS requests to the first CDN host);
  - direct: the same HTTPS requests straight to that host from this process, on one kept-alive
            connection, each answer read and parsed as JSON.
The time the agent adds is p50(check) - p50(status) - p50(direct); it also holds what the
simulator's cloud (Python) spends on the larger answer frame. The host also times, between two
requests of one check, how long the client took from one answer to the next request (reading
the answer, building the next one): the agent's gap beside this process's own. The CDN hosts
count the connections (TLS handshakes) they accepted: one per host in use, not one per request.

    python3 bench/chz/bench_codes_check.py --agent build/vorta-egais [--rounds 200] [--codes 250]
"""

import argparse
import http.client
import json
import math
import os
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tools.sim import FakeCloud, agent_config, write_config  # noqa: E402
from tools.sim.agentconfig import free_local_api  # noqa: E402
from tools.sim.cdn import CODES_CHECK_PATH, CodeState, FakeCDNHost  # noqa: E402
from tools.sim.cryptopro import FakeCryptoPro, OrgCert  # noqa: E402
from tools.sim.tls import TestCA  # noqa: E402
from tools.sim.trueapi import FakeTrueAPI  # noqa: E402

BATCH = 100


def p50(values):
    return statistics.median(values) * 1000


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--agent", required=True, type=Path)
    p.add_argument("--rounds", type=int, default=200)
    p.add_argument("--codes", type=int, default=250)
    args = p.parse_args()

    batches = math.ceil(args.codes / BATCH)
    work = Path(tempfile.mkdtemp(prefix="vorta-bench-chz-"))
    ca = TestCA(work / "ca")
    tools = FakeCryptoPro(work / "csp", ca=ca, certs=(OrgCert(),))
    codes = [f"0104600000000017215{n:06d}" for n in range(args.codes)]
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["SSL_CERT_FILE"] = str(ca.ca_file)

    with FakeCloud() as cloud, FakeTrueAPI(trust=ca.ca_file) as api:
        hosts = [FakeCDNHost(accept_key=api.accepts_cert_tk, tls=ca).start() for _ in range(3)]
        for h in hosts:
            for c in codes:
                h.set_code(c, CodeState())
        try:
            cfg = agent_config("http://127.0.0.1:9", cloud.session, cloud.control_url, cloud.pool(), log_level="warn")
            cfg["advanced"]["no_utm"] = True
            cfg["local_api"] = free_local_api()
            cfg["chestnyznak"] = {
                "enabled": True, "inn": "7701234567", "cert_thumbprint": tools.thumbprint(), "cert_store": "u",
                "cryptopro_dir": str(tools.directory), "base_url": api.base, "bearer": "b",
                "bearer_expires_at": "2099-01-01T00:00:00Z", "permissive_base_url": api.url,
                "cdn_hosts": [h.url for h in hosts]}
            cfg_path = write_config(work / "vorta-egais.yaml", cfg)
            agent = subprocess.Popen([str(args.agent), "run", "--config", str(cfg_path)], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(work / "agent.log", "wb"))
            try:
                cloud.wait_connected(timeout=20)
                api.cert_tks.wait_for(lambda t: True, timeout=30)
                key = api.cert_tks.items()[-1]
                # A first check outside the figures: the agent opens its connection to the host.
                first = cloud.rpc("POST", "__codes_check", service="chz", timeout=20,
                                  body=json.dumps({"codes": codes, "fiscalDriveNumber": ""}))
                assert first.type == "rpc_reply" and len(json.loads(first.body)["Results"]) == len(codes), first
                times = measure(args, cloud, hosts[0], ca, key, codes)
            finally:
                agent.send_signal(signal.SIGINT)
                code = agent.wait(15)
            # Less the direct path's own requests and its one connection to the first host.
            checks = [len([r for r in h.requests if r.path_only == CODES_CHECK_PATH]) for h in hosts]
            checks[0] -= args.rounds * batches
            conns = [h.connections for h in hosts]
            conns[0] -= 1
        finally:
            for h in hosts:
                h.stop()

    status, check, direct = (p50(times[k]) for k in ("status", "check", "direct"))
    added = check - status - direct
    print(f"{args.rounds} rounds of {args.codes} codes ({batches} HTTPS requests each), {os.cpu_count()} cores")
    print(f"  p50 __status through the tunnel:       {status:7.2f} ms")
    print(f"  p50 __codes_check through the tunnel:  {check:7.2f} ms")
    print(f"  p50 {batches} direct HTTPS requests:        {direct:7.2f} ms")
    print(f"time the agent adds over the {batches} round trips: {added:.2f} ms (target <= 2 ms)")
    print(f"  p50 from one answer to the next request at the host: agent {p50(times['agent gap']):.2f} ms, "
          f"this process {p50(times['direct gap']):.2f} ms")
    print(f"the agent's code-check requests per host: {checks}; its connections (TLS handshakes) per host: "
          f"{conns}; agent exit code {code}")
    ok = added <= 2.0 and conns[0] == 1 and sum(conns[1:]) == 0 and code == 0
    print("OK: within the targets" if ok else "MISSED: outside a target (see above)")
    return 0 if ok else 1


def measure(args, cloud, host, ca, key, codes):
    """The rounds, from this thread: the cloud's requests and their answers go through the
    simulator's own loop, the direct requests through one kept-alive HTTPS connection."""
    times = {"status": [], "check": [], "direct": [], "agent gap": [], "direct gap": []}

    def gaps(since):
        served = host.check_times.items(since)
        return [served[i + 1][0] - served[i][1] for i in range(len(served) - 1)]

    body = json.dumps({"codes": codes, "fiscalDriveNumber": ""})
    ctx = ssl.create_default_context(cafile=str(ca.ca_file))
    parts = urllib.parse.urlsplit(host.url)
    direct = http.client.HTTPSConnection(parts.hostname, parts.port, context=ctx)
    headers = {"Content-Type": "application/json", "X-API-KEY": key}
    try:
        for _ in range(args.rounds):
            for name, path, payload in (("status", "__status", None), ("check", "__codes_check", body)):
                since = host.check_times.mark()
                t0 = time.perf_counter()
                answer = cloud.rpc("POST", path, service="chz", body=payload, timeout=20)
                times[name].append(time.perf_counter() - t0)
                assert answer.type == "rpc_reply", answer
            times["agent gap"] += gaps(since)
            since = host.check_times.mark()
            t0 = time.perf_counter()
            for at in range(0, len(codes), BATCH):
                direct.request("POST", CODES_CHECK_PATH, json.dumps({"codes": codes[at:at + BATCH]}), headers)
                resp = direct.getresponse()
                assert resp.status == 200
                json.loads(resp.read())
            times["direct"].append(time.perf_counter() - t0)
            times["direct gap"] += gaps(since)
    finally:
        direct.close()
    return times


if __name__ == "__main__":
    sys.exit(main())
