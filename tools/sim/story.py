"""The whole agent in one short story against every fake of the simulator: the UTM with a few
outgoing documents, the vendor cloud (tunnel, control API, marking API), the marking operator
(True API with permissive access and CDN information, two CDN hosts), the local marking module
and the CryptoPro tools. The agent is configured, its marking service switched on with
`start chz`, and `run` started; then each step does one thing a shop or the cloud does and
prints one line with what came back.

    python3 -m tools.sim.story --agent build/vorta-egais [--once]

Without --once the agent and the fakes keep running after the story until Ctrl+C. The exit
code is 0 only when every step saw what it expected.
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
from contextlib import ExitStack
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

from .agentconfig import free_local_api, write_config
from .aloop import shared_loop
from .cdn import CodeState, FakeCDNHost
from .cms import verify_detached
from .cryptopro import FakeCryptoPro
from .lmchz import FakeLmchz
from .marking_cloud import FakeMarkingCloud
from .simulator import Simulator
from .tls import TestCA
from .trueapi import FakeTrueAPI

CODE = "0104600000000017215demo"
# A keg of the demo's draught beer GTIN, as its marking code is scanned (a crypto tail after GS).
KEG = "0104600000000035215keg0001\x1d93dGFpbA"
STAMP = "22N00002NU5DBKYDOT17ID980726019019D8AF5E3E6C2B59E5F2A4A6C4E1B00A7DQZ"
STARTED = "ЧЗ marking подсистема включена"
# The story's paces: what takes minutes in a shop takes a second here.
PACES = {"VORTA_EGAIS_CHZ_REFRESH_TICK_MS": "500", "VORTA_EGAIS_CHZ_CDN_FIRST_DELAY_MS": "200",
         "VORTA_EGAIS_CHZ_QUEUE_TICK_MS": "500"}


class StepFailed(Exception):
    pass


def wait(cond: Callable[[], Any], what: str, timeout: float = 20.0) -> Any:
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = cond()
        except (OSError, http.client.HTTPException, ValueError):
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise StepFailed(f"no {what} within {timeout:g} s")
        time.sleep(0.05)


def till(port: int, method: str, path: str, body: Any = None) -> Any:
    """One request of a till to the local API; the answer's JSON."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        data = json.dumps(body).encode() if body is not None else None
        conn.request(method, path, body=data, headers={"Content-Type": "application/json"} if data else {})
        resp = conn.getresponse()
        answer = resp.read()
        if resp.status != 200:
            raise StepFailed(f"{method} {path}: status {resp.status}: {answer[:200]!r}")
        return json.loads(answer)
    finally:
        conn.close()


class Story:
    def __init__(self, agent: Path, work: Path) -> None:
        self.agent_bin = agent
        self.work = work
        self.cfg = work / "vorta-egais.yaml"
        self.log_path = work / "agent.log"
        self.agent: Optional[subprocess.Popen] = None
        self.results: List[bool] = []

    # -- the agent -------------------------------------------------------------------------

    def agent_log(self) -> str:
        return self.log_path.read_text(encoding="utf-8", errors="replace") if self.log_path.exists() else ""

    def command(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run([str(self.agent_bin), *args], env=self.env, capture_output=True, text=True,
                              timeout=60, stdin=subprocess.DEVNULL)

    def start_agent(self) -> None:
        self.agent = subprocess.Popen([str(self.agent_bin), "run", "--config", str(self.cfg)], env=self.env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=open(self.log_path, "ab"))

    def stop_agent(self) -> Optional[int]:
        if self.agent is None or self.agent.poll() is not None:
            return None if self.agent is None else self.agent.returncode
        self.agent.send_signal(signal.SIGINT)
        try:
            return self.agent.wait(10)
        except subprocess.TimeoutExpired:
            self.agent.kill()
            return self.agent.wait()

    # -- steps -----------------------------------------------------------------------------

    def step(self, title: str, action: Callable[[], str]) -> bool:
        try:
            seen = action()
            ok = True
        except (StepFailed, AssertionError, TimeoutError, OSError, subprocess.SubprocessError) as e:
            seen = f"FAILED: {str(e).splitlines()[0] if str(e) else type(e).__name__}"
            ok = False
        print(f"[{'✓' if ok else '✗'}] {title:<44} {seen}", flush=True)
        self.results.append(ok)
        return ok

    def codes_check(self) -> Dict[str, Any]:
        return till(self.port, "POST", "/local/v1/codes-check", {"codes": [CODE], "fiscalDriveNumber": ""})

    def expect_tier(self, tier: str) -> str:
        answer = self.codes_check()
        result = (answer.get("results") or [{}])[0]
        if answer.get("tier") != tier:
            raise StepFailed(f"tier {answer.get('tier')!r}, expected {tier!r}: {json.dumps(answer)[:160]}")
        reason = f", reason {answer['reason']!r}" if answer.get("reason") else ""
        return f"tier {answer['tier']!r}{reason}, sellable={result.get('sellable')}"

    def play(self, once: bool) -> int:
        with ExitStack() as stack:
            ca = TestCA(self.work / "ca")
            sim = stack.enter_context(Simulator())
            marking = stack.enter_context(FakeMarkingCloud(session_tokens=(sim.cloud.session["token"],)))
            trueapi = stack.enter_context(FakeTrueAPI(trust=ca.ca_file))
            hosts = [stack.enter_context(FakeCDNHost(accept_key=trueapi.accepts_cert_tk)) for _ in range(2)]
            module = stack.enter_context(FakeLmchz())
            tools = FakeCryptoPro(self.work / "csp", ca=ca)
            stack.callback(self.stop_agent)

            sim.cloud.auto_ack = True
            sim.cloud.ack_delete_from_utm = True
            docs = sim.add_demo_docs(3)
            for h in hosts:
                h.set_code(CODE, CodeState())
                h.set_code(KEG, CodeState())
            trueapi.cdn_info = {"hosts": [h.url for h in hosts]}
            module.set_code(CODE, gtin=CODE[2:16])
            local = free_local_api()
            self.port = int(local["addr"].rsplit(":", 1)[1])
            tmp = self.work / "tmp"
            tmp.mkdir()
            self.env = {**{k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")},
                        "VORTA_EGAIS_CHZ_PROD_BASE": trueapi.url, "VORTA_EGAIS_CHZ_SANDBOX_BASE": trueapi.url,
                        "VORTA_EGAIS_CHZ_CDN_INFO_HOST": trueapi.url, "TMPDIR": str(tmp), **PACES}
            self.env.pop("EGAIS_SERVICE_URL", None)

            def configure() -> str:
                write_config(self.cfg, sim.agent_config({
                    "log_level": "info", "local_api": {"tls_addr": local["tls_addr"]},
                    "advanced": {"heartbeat_s": 5, "scrape_interval_s": 1},
                    "cloud_chz": {"base_url": marking.url}}))
                return f"{self.cfg.name}: UTM {sim.utm.url}, cloud {sim.cloud.tunnel_url}"

            def start_chz() -> str:
                r = self.command("start", "chz", "--config", str(self.cfg), "--csp-dir", str(tools.directory),
                                 "--sandbox", "--local-api-addr", local["addr"], "--lmchz-endpoint", module.url)
                if r.returncode != 0:
                    raise StepFailed(f"exit {r.returncode}: {(r.stderr or r.stdout).strip()[:200]}")
                expiry = next((l.split()[-1] for l in r.stdout.splitlines() if "Bearer действителен" in l), "?")
                return f"certificate of INN {tools.certs[0]['inn']} signs; bearer until {expiry}"

            def run() -> str:
                self.start_agent()
                sim.cloud.wait_connected(timeout=20)
                wait(lambda: STARTED in self.agent_log(), "marking start-up line")
                line = next(l for l in self.agent_log().splitlines() if STARTED in l)
                return "tunnel up; " + line.split(STARTED, 1)[1].strip()

            def documents() -> str:
                ids = {u.rsplit("/", 1)[1] for u in docs}
                pushed = wait(lambda: ids <= {f.data.get("doc_id") for f in sim.cloud.frames.items()
                                              if f.type == "doc_push"} and ids, "delivery of every document")
                wait(lambda: not sim.utm.doc_keys(), "the UTM's folder emptied")
                return f"{len(pushed)} documents from the UTM pushed, acknowledged and removed from the UTM"

            def certtk() -> str:
                upload = marking.certtk_uploads.wait_for(timeout=20)
                wait(lambda: "чз: список CDN обновлён" in self.agent_log(), "CDN host list")
                return (f"CertTK minted and uploaded to the marking cloud (inn {upload['inn']}); "
                        f"{len(hosts)} CDN hosts chosen")

            def catalogue() -> str:
                cat = wait(lambda: (c := till(self.port, "GET", "/local/v1/catalog"))["version"] and c, "catalogue")
                return f"catalogue {cat['version']!r} with {len(cat['products'])} products served to the till"

            def online() -> str:
                return self.expect_tier("online") + " (CDN host, CertTK)"

            def keg() -> str:
                answer = till(self.port, "POST", "/local/v1/keg-tap", {"code": KEG, "tapId": "tap-5"})
                if not answer.get("ok") or answer.get("degraded"):
                    raise StepFailed(f"expected a keg checked online and tapped, got {json.dumps(answer)[:160]}")
                marking.wait_keg_tap(KEG, timeout=20)
                poured = till(self.port, "POST", "/local/v1/keg-pour-notify",
                              {"orderId": "demo-1", "chequeId": "1",
                               "rows": [{"tapId": "tap-5", "cis": "", "liters": 0.5}]})
                marking.wait_poured(KEG, 0.5, timeout=20)
                left = poured["rows"][0]["remainingL"]
                return (f"keg on tap-5 checked online and registered with the marking cloud; 0.5 l poured, "
                        f"{left} l left, the cloud has the total")

            def offline() -> str:
                trueapi.stop()
                for h in hosts:
                    h.set_mode("down")
                return self.expect_tier("offline") + " (local marking module)"

            def degrade() -> str:
                module.stop()
                return self.expect_tier("degrade") + " (nobody to ask)"

            def opening() -> str:
                marking.go_down()
                key = "demo-" + uuid.uuid4().hex[:8]
                body = {"exciseStamp": STAMP, "productId": "p-vodka", "ean": "4600000000011", "tareVolumeMl": 500,
                        "station": "bar-1", "user": "Anna", "openedAtUtc": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                                                          time.gmtime()),
                        "idempotencyKey": key}
                answer = till(self.port, "POST", "/local/v1/vskrytie-capture", body)
                if answer.get("verdict") != "queued":
                    raise StepFailed(f"expected a queued opening, got {answer}")
                marking.come_up()
                marking.wait_opening(key, timeout=20)
                return f"posted while the marking cloud was down: {answer['verdict']!r}; delivered once it was back"

            def sign() -> str:
                doc = json.dumps({"inn": tools.certs[0]["inn"], "action": "RETAIL",
                                  "products": [{"cis": CODE}]}).encode()
                answer = sim.cloud.rpc("POST", "__sign", service="chz", timeout=20,
                                       body_b64=base64.b64encode(doc).decode())
                if answer.type != "rpc_reply" or answer.status != 200:
                    raise StepFailed(f"answer {answer}")
                signature = answer.body
                verified = shared_loop().run(verify_detached(signature, doc, ca.ca_file))
                if not verified.ok:
                    raise StepFailed(f"the signature does not verify: {verified.reason}")
                return f"the cloud's \"__sign\" answered through the tunnel: {len(signature)}-byte detached CMS, verified"

            print(f"== the story (agent log: {self.log_path})", flush=True)
            steps = [("configure the agent", configure), ("start chz (CryptoPro, True API sign-in)", start_chz),
                     ("run", run), ("documents", documents), ("CertTK and CDN hosts", certtk),
                     ("catalogue at the till", catalogue), ("code check at the till", online),
                     ("a keg on a tap, a glass poured", keg),
                     ("True API and CDN hosts down", offline), ("local marking module down too", degrade),
                     ("bottle opening during a cloud outage", opening), ("a signature for the cloud", sign)]
            for n, (title, action) in enumerate(steps):
                # Without a configured, running agent the rest of the story cannot be told.
                if not self.step(title, action) and n < 3:
                    break
            if not once and self.agent is not None and self.agent.poll() is None:
                print("== the agent keeps running (Ctrl+C stops it and the simulator)", flush=True)
                try:
                    while self.agent.poll() is None:
                        time.sleep(0.5)
                except KeyboardInterrupt:
                    pass
            def stop() -> str:
                code = self.stop_agent()
                if code != 0:
                    raise StepFailed(f"exit code {code}")
                return "Ctrl+C: \"агент остановлен\", exit code 0"

            if self.agent is not None:
                self.step("stop", stop)
        passed = sum(self.results)
        print(f"== {passed} of {len(self.results)} steps as expected", flush=True)
        return 0 if passed == len(self.results) and self.results else 1


def _interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.sim.story", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--agent", type=Path, required=True, help="the vorta-egais binary")
    p.add_argument("--once", action="store_true", help="stop after the story (for CI)")
    p.add_argument("--keep", action="store_true", help="keep the working directory (configuration, log)")
    args = p.parse_args(argv)
    # Also SIGINT: a script that starts the story in the background hands it SIGINT ignored.
    signal.signal(signal.SIGINT, _interrupt)
    signal.signal(signal.SIGTERM, _interrupt)
    work = Path(tempfile.mkdtemp(prefix="vorta-demo-"))
    try:
        return Story(args.agent.resolve(), work).play(args.once)
    except KeyboardInterrupt:
        print("== interrupted", flush=True)
        return 130
    finally:
        if args.keep:
            print(f"== kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
