"""The marking service in `vorta-egais run`: the bearer sign-in at the first pass, stored
wrapped and reported in the health pings, and a stop that arrives while the signing tool hangs."""

import os
import signal
import time
from pathlib import Path
from typing import List

from chz_support import chz_env, csp_tools, sign_files, true_api  # noqa: F401
from harness import load_yaml


def marking(tools, api, **extra):
    return {"chestnyznak": {"enabled": True, "inn": "7701234567", "cert_thumbprint": tools.thumbprint(),
                            "cert_store": "u", "cryptopro_dir": str(tools.directory), "base_url": api.base, **extra}}


def processes_running(program: Path) -> List[int]:
    """Processes (not zombies) whose command line names program."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().split(b"\0")
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and str(program).encode() in cmdline:
            found.append(int(entry.name))
    return found


def wait_until(cond, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def test_signs_in_at_the_first_pass_and_reports_the_bearer(config_file, start_agent, cloud, csp_tools, true_api,
                                                          chz_env):
    tools = csp_tools()
    cfg = config_file(**marking(tools, true_api, bearer="old-bearer"))  # no expiry: due at once
    proc = start_agent("run", "--config", cfg, env=chz_env)
    expiry = proc.wait_for_log(r"info  чз: bearer обновлён  expires_at=(\S+Z)$", timeout=20).group(1)
    token = true_api.tokens[-1]

    block = load_yaml(cfg)["chestnyznak"]
    assert block["bearer"].startswith("enc:v1:")
    assert block["bearer_expires_at"] == expiry
    assert block["last_refresh_at"] and "last_error" not in block
    assert token not in cfg.read_text(encoding="utf-8")

    ping = cloud.wait_frame("ping", timeout=10,
                            pred=lambda f: f.data["health"].get("chestnyznak_bearer_valid_until") == expiry)
    assert ping.data["health"]["chestnyznak_enabled"] is True
    assert proc.stop() == 0
    assert token not in proc.stderr + proc.stdout and "old-bearer" not in proc.stderr
    assert sign_files(chz_env) == []
    # One sign-in: the fresh bearer is not due again.
    assert len(true_api.sign_ins) == 1


def test_a_failed_sign_in_is_retried_later_and_recorded(config_file, start_agent, cloud, csp_tools, true_api,
                                                        chz_env):
    tools = csp_tools(scenario="wrong_pin")
    cfg = config_file(**marking(tools, true_api, bearer="kept", bearer_expires_at="2020-01-01T00:00:00Z"))
    proc = start_agent("run", "--config", cfg, env=chz_env)
    # The tool's message has several lines; the pairs end with the delay before the next try.
    proc.wait_for_log(r"warn  чз: обновление bearer не удалось — повтор  err=sign challenge: pin_required: ", timeout=20)
    proc.wait_for_log(r"\] in=5m0s$")
    block = wait_until(lambda: (b := load_yaml(cfg)["chestnyznak"]).get("last_error") and b, what="the stored error")
    assert block["last_error"].startswith("sign challenge: pin_required: ")
    assert block["bearer_expires_at"] == "2020-01-01T00:00:00Z"
    ping = cloud.wait_frame("ping", timeout=10)
    assert ping.data["health"]["chestnyznak_bearer_valid_until"] == "2020-01-01T00:00:00Z"
    assert proc.stop() == 0


def test_stop_while_the_signing_tool_hangs(config_file, start_agent, csp_tools, true_api, chz_env):
    tools = csp_tools(scenario="hang")
    cfg = config_file(**marking(tools, true_api))
    proc = start_agent("run", "--config", cfg, env=chz_env)
    csptest = tools.directory / "csptest"
    pids = wait_until(lambda: processes_running(csptest), what="the signing tool to start")
    wait_until(lambda: sign_files(chz_env), what="the signing input file")

    t0 = time.monotonic()
    proc.send_signal(signal.SIGINT)
    code = proc.wait(10)
    took = time.monotonic() - t0
    assert code == 0 and took < 5, (code, took)
    assert "агент остановлен" in proc.stderr
    assert "принудительная остановка" not in proc.stderr
    # The tool was killed, and the files it was given are gone.
    wait_until(lambda: not any(os.path.exists(f"/proc/{pid}") and pid in processes_running(csptest) for pid in pids),
               timeout=2, what="the signing tool to end")
    assert sign_files(chz_env) == []
