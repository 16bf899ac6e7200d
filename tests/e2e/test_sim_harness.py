"""Self-tests of the process harness, with a small Python program in the agent's place."""

import signal
import sys

import pytest

from harness import AgentProcess, require_agent_bin, run_agent

STAND_IN = r"""
import os, signal, sys, time
mode = sys.argv[1]
if mode == "exit":
    sys.exit(3)
if mode == "env":
    print(os.environ.get("EGAIS_SERVICE_URL"), os.environ.get("https_proxy"), os.environ.get("EXTRA"))
    print(sys.stdin.read())
    sys.exit(0)
def stop(signum, frame):
    sys.stderr.write("[2025-01-01 00:00:00] info  агент остановлен\n")
    sys.exit(0)
signal.signal(signal.SIGINT, stop if mode == "polite" else signal.SIG_IGN)
print("на stdout", flush=True)
sys.stderr.write("[2025-01-01 00:00:00] info  туннель установлен  url=ws://x\n")
sys.stderr.flush()
# Short sleeps, not signal.pause(): a signal that lands after Python's last check for one and
# before pause() starts would leave pause() waiting for ever.
while True:
    time.sleep(0.05)
"""


def stand_in(mode, **kw):
    return AgentProcess(["-c", STAND_IN, mode], binary=sys.executable, **kw)


def test_log_lines_are_awaited_and_sigint_stops_the_process():
    with stand_in("polite") as proc:
        match = proc.wait_for_log(r"туннель установлен\s+url=(\S+)")
        assert match.group(1) == "ws://x"
        assert proc.stop(signal.SIGINT) == 0
        assert proc.stdout == "на stdout\n"
        assert proc.stderr.endswith("агент остановлен\n")
        assert proc.wait_for_log("агент остановлен", since=1)


def test_waiting_for_a_line_fails_at_once_when_the_output_ends():
    with stand_in("exit") as proc:
        with pytest.raises(AssertionError, match="closed its output"):
            proc.wait_for_log("туннель установлен", timeout=60)
        assert proc.wait() == 3


def test_stop_kills_a_process_that_does_not_stop_and_fails():
    with stand_in("stubborn") as proc:
        proc.wait_for_log("туннель установлен")
        with pytest.raises(AssertionError, match="did not exit"):
            proc.stop(signal.SIGINT, timeout=0.2)
        assert proc.returncode == -signal.SIGKILL


def test_run_agent_feeds_stdin_and_isolates_the_environment(monkeypatch):
    monkeypatch.setenv("EGAIS_SERVICE_URL", "ws://elsewhere")
    monkeypatch.setenv("https_proxy", "http://proxy")

    result = run_agent(["-c", STAND_IN, "env"], env={"EXTRA": "1"}, stdin="да\n", binary=sys.executable)

    assert (result.returncode, result.stdout) == (0, "None None 1\nда\n\n")


def test_missing_binary_skips_with_its_path(monkeypatch, tmp_path):
    monkeypatch.setenv("VORTA_EGAIS_BIN", str(tmp_path / "nowhere"))
    with pytest.raises(pytest.skip.Exception, match="nowhere"):
        require_agent_bin()
