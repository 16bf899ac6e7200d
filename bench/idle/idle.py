"""Idle footprint of `vorta-egais run`: the agent connected to the simulator (fake UTM and cloud),
with the default heartbeat (30 s) and scrape interval (10 s) and no documents, left alone for a
while. Prints its peak resident memory (VmHWM), its resident memory at the end, its threads, and
the CPU time (utime + stime of /proc/<pid>/stat) over the idle window and since its start.

    python3 bench/idle/idle.py --agent build-run/vorta-egais [--seconds 60] [--tls [--system-roots]]
                               [--marking] [--env NAME=VALUE ...] [--mappings 12]

With --marking the agent has marking fully set up against the simulator's fakes (certificate,
True API, CDN hosts, marking cloud, local marking module): every marking loop, the polls and both
local API listeners run, and the window starts once its first CertTK has been minted and uploaded.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from contextlib import ExitStack
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tools.sim import Simulator, write_config  # noqa: E402
from tools.sim.agentconfig import free_local_api  # noqa: E402
from tools.sim.cdn import FakeCDNHost  # noqa: E402
from tools.sim.cryptopro import FakeCryptoPro  # noqa: E402
from tools.sim.lmchz import FakeLmchz  # noqa: E402
from tools.sim.marking_cloud import FakeMarkingCloud  # noqa: E402
from tools.sim.tls import TestCA  # noqa: E402
from tools.sim.trueapi import CDN_INFO_PATH, FakeTrueAPI  # noqa: E402

TARGET_RSS_KB = 12 * 1024
TARGET_CPU_SHARE = 0.01


def status(pid: int) -> dict:
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        out[key] = value.strip()
    return out


def cpu_seconds(pid: int) -> float:
    # Fields after the parenthesised command name; utime and stime are fields 14 and 15.
    text = Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def mappings(pid: int, top: int):
    """The largest resident mappings, summed by file (anonymous memory as "[anon]")."""
    rss = {}
    name = "[anon]"
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head = line.split()
        if head and "-" in head[0] and not head[0].endswith(":"):
            name = head[5] if len(head) > 5 else "[anon]"
        elif head and head[0] == "Rss:":
            rss[name] = rss.get(name, 0) + int(head[1])
    return sorted(rss.items(), key=lambda kv: -kv[1])[:top]


def marking_setup(stack: ExitStack, sim: Simulator, work: Path):
    """Starts the marking fakes; gives the configuration keys of a shop with marking set up (a
    bearer valid for years, so that no sign-in falls into the window) and the marking cloud."""
    ca = TestCA(work / "csp-ca")
    tools = FakeCryptoPro(work / "csp", ca=ca)
    api = stack.enter_context(FakeTrueAPI(trust=ca.ca_file))
    hosts = [stack.enter_context(FakeCDNHost(accept_key=api.accepts_cert_tk)) for _ in range(2)]
    api.cdn_info = {"hosts": [h.url for h in hosts]}
    cloud = stack.enter_context(FakeMarkingCloud(session_tokens=(sim.cloud.session["token"],)))
    module = stack.enter_context(FakeLmchz())
    keys = {
        "chestnyznak": {"enabled": True, "inn": tools.certs[0]["inn"], "cert_thumbprint": tools.thumbprint(),
                        "cert_store": "u", "cryptopro_dir": str(tools.directory), "base_url": api.base,
                        "bearer": "idle-bearer", "bearer_expires_at": "2099-01-01T00:00:00Z",
                        "permissive_base_url": api.url, "cdn_info_url": api.url + CDN_INFO_PATH,
                        "cdn_hosts": [h.url for h in hosts]},
        "cloud_chz": {"base_url": cloud.url, "auth_secret": cloud.secret},
        "lmchz": {"enabled": True, "endpoint": module.url},
    }
    return keys, cloud


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--agent", default=str(ROOT / "build-run" / "vorta-egais"))
    p.add_argument("--seconds", type=float, default=60.0, help="idle window (default 60)")
    p.add_argument("--tls", action="store_true", help="cloud over wss with a test CA (SSL_CERT_FILE)")
    p.add_argument("--system-roots", action="store_true",
                   help="with --tls: trust the system's roots plus the test CA, as many roots as in "
                        "production, found the way the agent finds the system's roots: a hashed "
                        "directory (SSL_CERT_DIR), each root read when a chain needs it")
    p.add_argument("--system-bundle", action="store_true",
                   help="with --tls: the same roots as one bundle file (SSL_CERT_FILE), read whole "
                        "at start")
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                   help="extra environment for the agent (e.g. MALLOC_ARENA_MAX=1)")
    p.add_argument("--marking", action="store_true",
                   help="marking fully set up against fake operator services, marking cloud and local module")
    p.add_argument("--mappings", type=int, default=0, help="also print the N largest resident mappings")
    args = p.parse_args()

    work = Path(tempfile.mkdtemp(prefix="vorta-bench-idle-"))
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.pop("EGAIS_SERVICE_URL", None)
    for item in args.env:
        key, _, value = item.partition("=")
        env[key] = value
    with Simulator(tls_dir=work / "tls" if args.tls else None) as sim, ExitStack() as stack:
        overrides = {"log_level": "info", "local_api": free_local_api()}
        marking = None
        if args.marking:
            keys, marking = marking_setup(stack, sim, work)
            overrides.update(keys)
        if sim.ca is not None:
            env["SSL_CERT_FILE"] = str(sim.ca.ca_file)
            if args.system_roots:
                roots = work / "roots"
                roots.mkdir()
                for pem in Path("/etc/ssl/certs").glob("*.pem"):
                    (roots / pem.name).symlink_to(pem.resolve())
                shutil.copy(sim.ca.ca_file, roots / "vorta-test-ca.pem")
                subprocess.run(["openssl", "rehash", str(roots)], check=True)
                del env["SSL_CERT_FILE"]
                env["SSL_CERT_DIR"] = str(roots)
            elif args.system_bundle:
                bundle = work / "roots.pem"
                bundle.write_bytes(Path("/etc/ssl/certs/ca-certificates.crt").read_bytes()
                                   + Path(sim.ca.ca_file).read_bytes())
                env["SSL_CERT_FILE"] = str(bundle)
        cfg = write_config(work / "vorta-egais.yaml", sim.agent_config(overrides))
        started = time.monotonic()
        agent = subprocess.Popen([args.agent, "run", "--config", str(cfg)], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=open(work / "agent.log", "wb"))
        try:
            sim.cloud.wait_connected(timeout=15)
            # Settled: the first listing has been read.
            sim.utm.wait_request("GET", "/opt/out", timeout=15)
            if marking is not None:
                marking.certtk_uploads.wait_for(timeout=30)
            time.sleep(0.5)
            cpu0, t0 = cpu_seconds(agent.pid), time.monotonic()
            time.sleep(args.seconds)
            cpu1, t1 = cpu_seconds(agent.pid), time.monotonic()
            st = status(agent.pid)
            top = mappings(agent.pid, args.mappings) if args.mappings else []
            pings = [f for f in sim.cloud.frames if f.type == "ping"]
        finally:
            agent.send_signal(signal.SIGINT)
            code = agent.wait(10)

    hwm_kb = int(st["VmHWM"].split()[0])
    rss_kb = int(st["VmRSS"].split()[0])
    idle_cpu = cpu1 - cpu0
    share = idle_cpu / (t1 - t0)
    print(f"setup            {'marking fully set up' if args.marking else 'EGAIS only'}")
    print(f"transport        {'wss' if args.tls else 'ws'}{' (system roots, hashed directory)' if args.system_roots else ' (system roots, bundle file)' if args.system_bundle else ''}" + (f"  env {' '.join(args.env)}" if args.env else ""))
    print(f"idle_window_s    {t1 - t0:.1f}")
    print(f"peak_rss_kb      {hwm_kb}  (target <= {TARGET_RSS_KB})")
    print(f"rss_end_kb       {rss_kb}")
    print(f"threads          {st['Threads']}")
    print(f"cpu_idle_s       {idle_cpu:.3f}  ({share * 100:.3f} % of one core; target <= {TARGET_CPU_SHARE * 100:g} %)")
    print(f"cpu_total_s      {cpu1:.3f}  (since start, {t1 - started:.1f} s ago)")
    print(f"pings            {len(pings)}")
    print(f"exit_code        {code}")
    for name, kb in top:
        print(f"  {kb:6d} kB  {name}")
    ok = hwm_kb <= TARGET_RSS_KB and share <= TARGET_CPU_SHARE and code == 0
    print("OK: within the targets" if ok else "MISSED: outside a target (see above)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
