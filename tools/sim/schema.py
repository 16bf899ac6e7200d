"""A strict checker for JSON objects that the agent writes.

A schema is a list of fields (key, kind, presence) in the order in which the agent must write
them. Presence is ALWAYS (the key is written even when empty), OMITEMPTY (left out when empty,
so never present with an empty value) or NEVER (this agent never fills it). Keys must appear in
schema order, and keys that the schema does not know are faults.
"""

import base64
import binascii
import re
from typing import Any, Callable, List, Sequence, Tuple, Union

ALWAYS, OMITEMPTY, NEVER = "always", "omitempty", "never"

RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$")
RFC3339_UTC = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z$")

# A kind is a function of a value giving a fault text, or "" when the value is fine; a nested
# schema (list) is a JSON object checked field by field; ("list", schema) is a list of them.
Kind = Union[Callable[[Any], str], list, Tuple[str, list]]
Schema = Sequence[Tuple[str, Kind, str]]


def string(v: Any) -> str:
    return "" if isinstance(v, str) else f"want a string, got {v!r}"


def integer(v: Any) -> str:
    return "" if type(v) is int else f"want an integer, got {v!r}"


def boolean(v: Any) -> str:
    return "" if isinstance(v, bool) else f"want true or false, got {v!r}"


def canonical_header(name: str) -> str:
    """HTTP/1.1's usual spelling: each dash-separated word capitalised (content-type ->
    Content-Type)."""
    return "-".join(word[:1].upper() + word[1:].lower() for word in name.split("-"))


def header_map(v: Any) -> str:
    """An object of header name to one string value, names in canonical form."""
    if not isinstance(v, dict):
        return f"want an object of strings, got {v!r}"
    bad = [k for k, x in v.items() if not isinstance(x, str)]
    if bad:
        return f"header values must be strings: {bad}"
    odd = [k for k in v if k != canonical_header(k)]
    return f"header names not in canonical form: {odd}" if odd else ""


def base64_text(v: Any) -> str:
    if not isinstance(v, str):
        return f"want base64 text, got {v!r}"
    try:
        base64.b64decode(v, validate=True)
    except (binascii.Error, ValueError) as e:
        return f"not standard padded base64 ({e})"
    return ""


def rfc3339(v: Any) -> str:
    return "" if isinstance(v, str) and RFC3339.match(v) else f"not an RFC 3339 time: {v!r}"


def rfc3339_utc(v: Any) -> str:
    return "" if isinstance(v, str) and RFC3339_UTC.match(v) else f"not an RFC 3339 UTC time with Z: {v!r}"


def one_of(*allowed: str) -> Callable[[Any], str]:
    def check(v: Any) -> str:
        return "" if v in allowed else f"{v!r} is not one of {', '.join(allowed)}"
    return check


def _is_empty(v: Any) -> bool:
    return v is None or v == "" or v is False or v == 0 and type(v) is int or v == [] or v == {}


def check_object(obj: Any, schema: Schema, where: str) -> List[str]:
    """All faults of `obj` against `schema`; `where` names the object in the fault texts."""
    if not isinstance(obj, dict):
        return [f"{where}: want a JSON object, got {obj!r}"]
    faults: List[str] = []
    order = [key for key, _, _ in schema]
    unknown = [k for k in obj if k not in order]
    if unknown:
        faults.append(f"{where}: unknown keys {unknown}")
    known = [k for k in obj if k in order]
    if known != sorted(known, key=order.index):
        faults.append(f"{where}: keys out of order {known}, want the order {order}")
    for key, kind, presence in schema:
        path = f"{where}.{key}"
        if key not in obj:
            if presence == ALWAYS:
                faults.append(f"{path}: missing (always written)")
            continue
        value = obj[key]
        if presence == NEVER:
            faults.append(f"{path}: present, but never filled by the agent")
            continue
        if presence == OMITEMPTY and _is_empty(value):
            faults.append(f"{path}: empty value written, must be left out")
            continue
        faults.extend(_check_value(value, kind, path))
    return faults


def _check_value(value: Any, kind: Kind, path: str) -> List[str]:
    if isinstance(kind, list):
        return check_object(value, kind, path)
    if isinstance(kind, tuple):
        if not isinstance(value, list):
            return [f"{path}: want a list, got {value!r}"]
        out: List[str] = []
        for n, item in enumerate(value):
            out.extend(check_object(item, kind[1], f"{path}[{n}]"))
        return out
    fault = kind(value)
    return [f"{path}: {fault}"] if fault else []
