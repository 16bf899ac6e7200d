"""Running the built agent as a user would: one-shot (`run_agent`) or in the background
(`AgentProcess`), with its output captured and waitable line by line."""

import os
import re
import shutil
import signal
import subprocess
import threading
import weakref
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Dict, List, Mapping, Optional, Sequence, Union

import pytest

from tools.sim import Journal

REPO_ROOT = Path(__file__).resolve().parents[3]
DEFAULT_BIN = REPO_ROOT / "build" / "vorta-egais"

# Variables from the developer's shell that would change where the agent connects.
ISOLATED_VARS = ("EGAIS_SERVICE_URL", "http_proxy", "https_proxy", "all_proxy", "no_proxy",
                 "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR")

Arg = Union[str, os.PathLike]
Env = Optional[Mapping[str, Optional[str]]]


def find_agent_bin() -> Path:
    """VORTA_EGAIS_BIN if set, else <repo>/build/vorta-egais (which may not exist)."""
    configured = os.environ.get("VORTA_EGAIS_BIN")
    return Path(configured) if configured else DEFAULT_BIN


def require_agent_bin() -> Path:
    path = find_agent_bin()
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.skip(f"agent binary not found at {path}: build it (cmake --build build) "
                    f"or point VORTA_EGAIS_BIN at it")
    return path


def program_command(binary: Arg) -> List[str]:
    """How to start a built program: a Windows executable (.exe) runs under Wine (VORTA_WINE, or
    Debian's wine64), anything else as it is."""
    if str(binary).endswith(".exe"):
        wine = os.environ.get("VORTA_WINE") or shutil.which("wine64") or "/usr/lib/wine/wine64"
        return [wine, str(binary)]
    return [str(binary)]


def agent_env(env: Env = None) -> Dict[str, str]:
    """The test process's environment without proxy, tunnel-override and CA variables, with
    `env` applied on top (a None value removes a variable)."""
    out = {k: v for k, v in os.environ.items() if k not in ISOLATED_VARS}
    for key, value in (env or {}).items():
        if value is None:
            out.pop(key, None)
        else:
            out[key] = value
    return out


@dataclass
class AgentResult:
    returncode: int
    stdout: str
    stderr: str


def run_agent(args: Sequence[Arg], env: Env = None, stdin: Optional[str] = None, timeout: float = 10,
              cwd: Optional[Arg] = None, binary: Optional[Arg] = None) -> AgentResult:
    """Runs the agent to completion; standard input is `stdin` (empty when None)."""
    cmd = [*program_command(binary or require_agent_bin()), *map(str, args)]
    feed = {"input": stdin} if stdin is not None else {"stdin": subprocess.DEVNULL}
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, encoding="utf-8", errors="replace",
                              timeout=timeout, env=agent_env(env), cwd=cwd, **feed)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"{cmd} did not finish within {timeout} s\nstdout: {_text(e.stdout)}\n"
                             f"stderr: {_text(e.stderr)}") from None
    return AgentResult(done.returncode, done.stdout, done.stderr)


def _text(data: Union[bytes, str, None]) -> str:
    return data.decode("utf-8", "replace") if isinstance(data, bytes) else (data or "")


_running: "weakref.WeakSet[AgentProcess]" = weakref.WeakSet()


def kill_leftovers() -> None:
    """Kills every agent process that a test left running."""
    for proc in list(_running):
        proc.kill()


class _Stream:
    """Collects one output stream: the whole text, and its lines in a journal to wait on."""

    def __init__(self, name: str, pipe: IO[bytes], on_end) -> None:
        self.name = name
        self.lines: Journal[str] = Journal(f"{name} line")
        self._raw = bytearray()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(pipe, on_end), daemon=True,
                                        name=f"agent-{name}")
        self._thread.start()

    def _read(self, pipe: IO[bytes], on_end) -> None:
        for line in iter(pipe.readline, b""):
            with self._lock:
                self._raw.extend(line)
            self.lines.append(line.decode("utf-8", "replace").rstrip("\r\n"))
        pipe.close()
        self.lines.close(on_end())

    @property
    def text(self) -> str:
        """The whole output so far; Windows line ends read as "\\n", like lines do."""
        with self._lock:
            return self._raw.decode("utf-8", "replace").replace("\r\n", "\n")

    def join(self, timeout: float) -> None:
        self._thread.join(timeout)


class AgentProcess:
    """The agent in the background. Standard input stays open for `write_stdin` unless `stdin`
    text is given, which is written and then closed."""

    def __init__(self, args: Sequence[Arg], *, env: Env = None, stdin: Optional[str] = None,
                 cwd: Optional[Arg] = None, binary: Optional[Arg] = None) -> None:
        self.cmd: List[str] = [*program_command(binary or require_agent_bin()), *map(str, args)]
        self._env = agent_env(env)
        self._stdin_text = stdin
        self._cwd = cwd
        self._proc: Optional[subprocess.Popen] = None

    def start(self) -> "AgentProcess":
        self._proc = subprocess.Popen(self.cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=self._env, cwd=self._cwd,
                                      start_new_session=True)
        _running.add(self)
        self._out = _Stream("stdout", self._proc.stdout, self._ended)
        self._err = _Stream("stderr", self._proc.stderr, self._ended)
        if self._stdin_text is not None:
            self.write_stdin(self._stdin_text)
            self.close_stdin()
        return self

    def _ended(self) -> str:
        code = self._proc.poll() if self._proc else None
        return "the agent closed its output" + (f" and exited with {code}" if code is not None else "")

    def __enter__(self) -> "AgentProcess":
        return self if self._proc else self.start()

    def __exit__(self, *exc: object) -> None:
        self.kill()

    # -- observation -----------------------------------------------------------------------

    @property
    def pid(self) -> int:
        return self._proc.pid

    @property
    def returncode(self) -> Optional[int]:
        return self._proc.poll()

    @property
    def running(self) -> bool:
        return self._proc is not None and self._proc.poll() is None

    @property
    def stdout(self) -> str:
        return self._out.text

    @property
    def stderr(self) -> str:
        return self._err.text

    @property
    def stderr_lines(self) -> Journal:
        return self._err.lines

    @property
    def stdout_lines(self) -> Journal:
        return self._out.lines

    def mark(self) -> int:
        """Index of the next standard-error line, for `since=`."""
        return self._err.lines.mark()

    def wait_for_log(self, regex: str, timeout: float = 10.0, *, since: int = 0) -> "re.Match[str]":
        """Waits for a standard-error line that matches `regex` (searched anywhere in the line);
        fails at once if the agent's output ends first."""
        return self._wait_line(self._err, regex, timeout, since)

    def wait_for_stdout(self, regex: str, timeout: float = 10.0, *, since: int = 0) -> "re.Match[str]":
        return self._wait_line(self._out, regex, timeout, since)

    @staticmethod
    def _wait_line(stream: _Stream, regex: str, timeout: float, since: int) -> "re.Match[str]":
        pattern = re.compile(regex)
        line = stream.lines.wait_for(lambda text: pattern.search(text) is not None, timeout=timeout,
                                     since=since, what=f"matching {regex!r}")
        return pattern.search(line)

    # -- control ---------------------------------------------------------------------------

    def write_stdin(self, text: str) -> None:
        self._proc.stdin.write(text.encode("utf-8"))
        self._proc.stdin.flush()

    def close_stdin(self) -> None:
        if not self._proc.stdin.closed:
            self._proc.stdin.close()

    def send_signal(self, sig: int) -> None:
        self._proc.send_signal(sig)

    def wait(self, timeout: float = 10.0) -> int:
        """Waits for the agent to exit on its own and gives its exit code."""
        try:
            code = self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the agent did not exit within {timeout} s; stderr:\n{self.stderr}") from None
        self._finish()
        return code

    def stop(self, sig: int = signal.SIGINT, timeout: float = 10.0) -> int:
        """Sends `sig` and waits for the exit; gives the exit code. If the agent is still running
        after `timeout`, it is killed and the call fails."""
        if self.running:
            self._proc.send_signal(sig)
        try:
            return self.wait(timeout)
        except AssertionError:
            self.kill()
            raise

    def kill(self) -> None:
        if self._proc is None:
            return
        if self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()
        self._finish()

    def _finish(self) -> None:
        _running.discard(self)
        if self._proc.stdin and not self._proc.stdin.closed:
            try:
                self._proc.stdin.close()
            except BrokenPipeError:
                pass
        self._out.join(5)
        self._err.join(5)
