"""Session renewal against the fake cloud's control API and tunnel.

`vorta-egais run` looks at the session's expiry only every five minutes and has no switch to
change that (nor should it), so these tests drive the run command's own renewal loop and tunnel
updater through the renewal_probe harness with a period of 200 ms: a real tunnel logged in from
the configuration file, the real control API client, the real configuration file. The file that
the renewal wrote is then given to `vorta-egais run` itself.
"""

import os
import re
import time
from pathlib import Path

import pytest

from harness import AgentProcess
from machine_secret import unwrap_string
from tools.sim import expiry

REPO_ROOT = Path(__file__).resolve().parents[2]
SOON = 30 * 60  # seconds until the session expires: within the hour, so renewal is due


def read_config(path: Path):
    """The configuration file with every scalar as text, as the agent reads it (the agent writes
    texts such as 030000000001 or a time unquoted, which a typed reading would turn into a
    number or a date)."""
    yaml = pytest.importorskip("yaml", reason="python3-yaml is needed to read files the agent writes")
    return yaml.load(path.read_text(encoding="utf-8"), Loader=yaml.BaseLoader)


@pytest.fixture
def probe_bin() -> Path:
    """VORTA_RENEWAL_PROBE_BIN, else renewal_probe beside VORTA_EGAIS_BIN, else in build/."""
    agent = os.environ.get("VORTA_EGAIS_BIN")
    default = Path(agent).parent / "renewal_probe" if agent else REPO_ROOT / "build" / "renewal_probe"
    path = Path(os.environ.get("VORTA_RENEWAL_PROBE_BIN", default))
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.skip(f"renewal_probe not found at {path}: build it or point VORTA_RENEWAL_PROBE_BIN at it")
    return path


@pytest.fixture
def renewal(probe_bin, tmp_path):
    """Factory: renewal(config_path) starts the harness on that file with a 200 ms period."""
    started = []

    def start(cfg: Path) -> AgentProcess:
        proc = AgentProcess(["--config", cfg, "--every-ms", "200"], cwd=tmp_path, binary=probe_bin).start()
        started.append(proc)
        return proc

    yield start
    for proc in started:
        proc.kill()


def test_renewal_stores_the_token_and_the_tunnel_logs_in_with_it(config_file, cloud, renewal, start_agent):
    new_pool = [{"url": cloud.tunnel_url + "?pool=renewed", "kind": "primary", "weight": 3}]
    cloud.rotate_pool = new_pool
    old_token = cloud.session["token"]
    cfg = config_file(session={"expires_at": expiry(SOON)})
    before = read_config(cfg)

    proc = renewal(cfg)
    first = cloud.wait_connected()
    assert first.handshake.header("Authorization") == "Bearer " + old_token

    req = cloud.rotate.wait_request(timeout=5)
    assert req.json == {"token": old_token, "agent_version": "0.6.0"}
    m = proc.wait_for_log(r"info  сессионный токен обновлён  expires_at=(\S+)$")

    # The file: new token (protected for this computer), its expiry and the new pool; nothing else.
    after = read_config(cfg)
    new_token = unwrap_string(after["session"]["token"])
    assert after["session"]["token"].startswith("enc:v1:")
    assert new_token != old_token and new_token in cloud.tokens
    assert after["session"]["expires_at"] == m.group(1)
    assert after["advanced"]["tunnel_pool"] == [{"url": new_pool[0]["url"], "kind": "primary", "weight": "3"}]
    for key in ("utm_url", "log_level"):
        assert after[key] == before[key]
    for key in ("connection_id", "company_id", "fsrar_id"):
        assert after["session"][key] == before["session"][key]
    for key, value in before["advanced"].items():
        if key != "tunnel_pool":
            assert after["advanced"][key] == value

    # The tunnel drops the old connection and logs in with the new token at the new pool.
    first.wait_closed(5)
    second = cloud.wait_connected(after=first)
    assert second.handshake.header("Authorization") == "Bearer " + new_token
    assert second.handshake.path == "/ws/egais?pool=renewed"

    # The new session is a day long: later looks renew nothing.
    time.sleep(1)
    assert len(cloud.rotate.requests) == 1
    proc.stop()

    # The run command itself starts on the renewed file.
    agent = start_agent("run", "--config", cfg)
    agent.wait_for_log(r"info  конфигурация загружена  .* tunnel_pool_size=1 connection_id=conn-0001 "
                       r"fsrar_id=030000000001$")
    third = cloud.wait_connected(after=second)
    assert third.handshake.header("Authorization") == "Bearer " + new_token
    assert third.handshake.path == "/ws/egais?pool=renewed"
    assert agent.stop() == 0


def test_answer_without_a_pool_keeps_the_stored_pool(config_file, cloud, renewal):
    cloud.rotate_pool = None
    cfg = config_file(session={"expires_at": expiry(-60)})  # already expired: renew at once
    pool = read_config(cfg)["advanced"]["tunnel_pool"]
    proc = renewal(cfg)
    first = cloud.wait_connected()
    proc.wait_for_log(r"info  сессионный токен обновлён  expires_at=\S+$")
    assert read_config(cfg)["advanced"]["tunnel_pool"] == pool
    second = cloud.wait_connected(after=first)
    assert second.handshake.path == "/ws/egais"
    assert second.handshake.header("Authorization") != first.handshake.header("Authorization")


@pytest.mark.parametrize("answer, warning", [
    ({"status": 503, "body": "busy\n", "headers": {"Content-Type": "text/plain"}},
     r"err=post /rotate-egais-token: HTTP 503: busy code=$"),
    ({"json_body": {"valid": False, "error": "token_revoked"}},
     r"err= code=token_revoked$"),
])
def test_refused_renewal_changes_nothing_and_is_tried_again(config_file, cloud, renewal, answer, warning):
    cloud.rotate.set_reply(**answer)
    cfg = config_file(session={"expires_at": expiry(SOON)})
    text = cfg.read_bytes()
    proc = renewal(cfg)
    conn = cloud.wait_connected()
    proc.wait_for_log(r"warn  ротация не удалась  " + warning)
    # The next look tries again with the token that is still in the file.
    cloud.rotate.wait_request(since=1, timeout=5)
    assert {r.json["token"] for r in cloud.rotate.requests} == {cloud.session["token"]}
    assert cfg.read_bytes() == text
    assert conn.open
    assert "сессионный токен обновлён" not in proc.stderr


def test_nothing_is_asked_while_more_than_an_hour_is_left(config_file, cloud, renewal):
    cfg = config_file(session={"expires_at": expiry(2 * 3600)})
    text = cfg.read_bytes()
    proc = renewal(cfg)
    conn = cloud.wait_connected()
    time.sleep(1.2)  # six looks at 200 ms
    assert not cloud.rotate.requests.items()
    assert cfg.read_bytes() == text
    assert conn.open and not re.search(r"ротация", proc.stderr)
