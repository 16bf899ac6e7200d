"""Agent configuration files for tests: short intervals so that tests wait seconds, not
minutes; everything else as a set-up agent would have it."""

from pathlib import Path
from typing import Any, Dict

from tools.sim import FakeCloud, FakeUTM, agent_config, merge, write_config
from tools.sim.agentconfig import free_local_api

FAST = {
    "log_level": "debug",
    "advanced": {"reconnect_min_s": 1, "reconnect_max_s": 1, "heartbeat_s": 1, "scrape_interval_s": 1},
}


def write_agent_config(path: Path, utm: FakeUTM, cloud: FakeCloud, overrides: Dict[str, Any]) -> Path:
    """Writes a configuration pointing at `utm` and `cloud`, with the cloud's session and the
    local API on free ports, then `FAST`, then `overrides` (nested mappings merge; None removes a
    key)."""
    base = agent_config(utm.url, cloud.session, cloud.control_url, cloud.pool())
    base["local_api"] = free_local_api()
    return write_config(path, merge(merge(base, FAST), overrides))


def load_yaml(path: Path) -> Any:
    """Reads a YAML file that the agent wrote (needs the Debian package python3-yaml)."""
    try:
        import yaml
    except ImportError:  # pragma: no cover - depends on the machine
        import pytest
        pytest.skip("python3-yaml is not installed; it is needed to read files the agent writes")
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)
