"""Self-tests of the simulator's command line, as a person or a script runs it."""

import re
import shlex
import signal
import sys

import pytest

from harness import AgentProcess, load_yaml, run_agent
from harness.http import request
from harness.process import REPO_ROOT
from harness.wsclient import WsClient


def test_help_explains_the_options():
    result = run_agent(["-m", "tools.sim", "--help"], binary=sys.executable, cwd=REPO_ROOT)
    assert result.returncode == 0
    for option in ("--utm-port", "--cloud-port", "--docs", "--write-config", "--tls"):
        assert option in result.stdout


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_written_configuration_leads_to_working_fakes(tmp_path, sig):
    path = tmp_path / "vorta-egais.yaml"
    # Started with SIGINT ignored, as a shell script's background job is.
    script = f"trap '' INT; exec {shlex.quote(sys.executable)} -m tools.sim --docs 2 --write-config {shlex.quote(str(path))}"
    with AgentProcess(["-c", script], binary="/bin/sh", cwd=REPO_ROOT) as sim:
        sim.wait_for_stdout("Ctrl\\+C stops")
        config = load_yaml(path)
        doc_urls = re.findall(r"^\s+(http://\S+/opt/out/\S+)$", sim.stdout, re.M)
        assert len(doc_urls) == 2
        assert all(u.startswith(config["utm_url"]) and request("GET", u).status == 200 for u in doc_urls)

        client = WsClient(config["advanced"]["tunnel_pool"][0]["url"],
                          [("Authorization", "Bearer " + config["session"]["token"])]).connect()
        rpc = client.wait_frame("rpc")
        assert (rpc["method"], rpc["path"]) == ("GET", "/info/version")
        client.send({"type": "rpc_reply", "id": rpc["id"], "status": 200, "body_b64": "NC4yLjA="})
        sim.wait_for_log("UTM version through the tunnel: 200 '4.2.0'")
        client.close()

        assert sim.stop(sig) == 0
