"""Self-tests of the configuration files written for the agent."""

import pytest

from harness import load_yaml
from tools.sim import merge, to_yaml

yaml = pytest.importorskip("yaml")


def test_written_yaml_reads_back_unchanged():
    record = {
        "utm_url": "http://127.0.0.1:8080/",
        "log_level": "debug",
        "session": {"token": 'a"b\\c: #d', "connection_id": "", "expires_at": "2030-01-01T00:00:00+03:00"},
        "advanced": {
            "tunnel_pool": [{"url": "ws://127.0.0.1:1/ws/egais", "kind": "primary", "weight": 0},
                            {"url": "wss://localhost:2/x?y=1"}],
            "no_utm": True,
            "empty_list": [],
            "empty_map": {},
        },
        "chestnyznak": {"enabled": False, "inn": "7700000000", "cdn_hosts": ["a", "b"], "note": "Чз — тест\n"},
    }
    assert yaml.safe_load(to_yaml(record)) == record


def test_overrides_merge_nested_mappings_and_none_removes():
    base = {"log_level": "info", "session": {"token": "t", "fsrar_id": "1"}, "advanced": {"heartbeat_s": 30}}
    out = merge(base, {"session": {"token": None, "company_id": "c"}, "advanced": {"heartbeat_s": 1},
                       "log_level": None})
    assert out == {"session": {"fsrar_id": "1", "company_id": "c"}, "advanced": {"heartbeat_s": 1}}
    assert base["session"] == {"token": "t", "fsrar_id": "1"}


def test_config_file_points_the_agent_at_the_fakes(config_file, utm, cloud):
    config = load_yaml(config_file(advanced={"no_utm": True}, session={"token": None}))

    assert config["utm_url"] == utm.url
    assert list(config["session"]) == ["connection_id", "company_id", "fsrar_id", "expires_at"]
    advanced = config["advanced"]
    assert advanced["activation_url"] == cloud.control_url
    assert advanced["tunnel_pool"] == [{"url": cloud.tunnel_url, "kind": "primary", "weight": 1}]
    assert advanced["tunnel_pool"][0]["url"].endswith("/ws/egais")
    assert advanced["no_utm"] is True and advanced["heartbeat_s"] == 1
