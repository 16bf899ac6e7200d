"""The agent's YAML configuration file, written as plain text (no YAML library needed).

`agent_config` gives the record with the agent's keys in the agent's order; `merge` applies
overrides (nested mappings merge, None removes a key); `to_yaml` and `write_config` write it.
Strings are written double-quoted, so any value round-trips.
"""

import json
import os
import re
import socket
from pathlib import Path
from typing import Any, Dict, List, Optional

SESSION_KEYS = ("token", "connection_id", "company_id", "fsrar_id", "expires_at")
PLAIN_KEY = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def agent_config(utm_url: str, session: Dict[str, str], activation_url: str,
                 tunnel_pool: List[Dict[str, Any]], *, log_level: str = "info") -> Dict[str, Any]:
    """A complete configuration with the agent's own defaults for every tuning key."""
    return {
        "utm_url": utm_url,
        "log_level": log_level,
        "session": {key: session.get(key, "") for key in SESSION_KEYS},
        "advanced": {
            "activation_url": activation_url,
            "tunnel_pool": [dict(entry) for entry in tunnel_pool],
            "reconnect_min_s": 1,
            "reconnect_max_s": 60,
            "heartbeat_s": 30,
            "egais_rpm_limit": 60,
            "egais_burst": 2,
            "log_file_max_mb": 10,
            "log_file_backups": 5,
            "scrape_interval_s": 10,
        },
    }


def free_ports(n: int = 2) -> List[int]:
    """Loopback ports that were free a moment ago (held together while chosen, so they differ)."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def free_local_api() -> Dict[str, str]:
    """The `local_api` keys for both listeners on free loopback ports, for tests and benchmarks:
    the product's own ports (8765, 8766) may be held by another run on the same computer."""
    plain, tls = free_ports(2)
    return {"addr": f"127.0.0.1:{plain}", "tls_addr": f"127.0.0.1:{tls}"}


def merge(base: Dict[str, Any], overrides: Optional[Dict[str, Any]]) -> Dict[str, Any]:
    """A copy of `base` with `overrides` applied; new keys go at the end of their mapping."""
    out = dict(base)
    for key, value in (overrides or {}).items():
        if value is None:
            out.pop(key, None)
        elif isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = merge(out[key], value)
        else:
            out[key] = value
    return out


def to_yaml(mapping: Dict[str, Any]) -> str:
    return "\n".join(_mapping(mapping, 0)) + "\n"


def write_config(path, config: Dict[str, Any]) -> Path:
    """Writes the file whole under a temporary name and renames it into place, so a reader
    never sees half a file (scripts may wait for the file to appear)."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(to_yaml(config), encoding="utf-8")
    os.replace(tmp, path)
    return path


def _mapping(mapping: Dict[str, Any], indent: int) -> List[str]:
    lines = []
    pad = " " * indent
    for key, value in mapping.items():
        name = key if PLAIN_KEY.match(key) else json.dumps(key, ensure_ascii=False)
        if isinstance(value, dict) and value:
            lines.append(f"{pad}{name}:")
            lines.extend(_mapping(value, indent + 2))
        elif isinstance(value, list) and value:
            lines.append(f"{pad}{name}:")
            lines.extend(_sequence(value, indent + 2))
        else:
            lines.append(f"{pad}{name}: {_scalar(value)}")
    return lines


def _sequence(items: List[Any], indent: int) -> List[str]:
    lines = []
    for item in items:
        if isinstance(item, dict) and item:
            block = _mapping(item, indent + 2)
            block[0] = " " * indent + "- " + block[0].lstrip()
            lines.extend(block)
        elif isinstance(item, (dict, list)) and item:
            raise ValueError("nested lists are not supported")
        else:
            lines.append(f"{' ' * indent}- {_scalar(item)}")
    return lines


def _scalar(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return str(value)
    if value == {}:
        return "{}"
    if value == []:
        return "[]"
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    raise ValueError(f"cannot write {value!r} as YAML")
