"""The agent's machine-bound protection of configuration values on Linux, redone in Python so that
tests can make a value "protected on another computer" and read the values the agent writes.

A protected value is "enc:v1:" + base64 of the blob
    b"VRTS" | 0x01 | 12-byte nonce | AES-256-GCM ciphertext | 16-byte tag
under a key derived with HKDF-SHA256 from the machine identity (the trimmed text of
/etc/machine-id), with the header (magic and version) as additional authenticated data.
Needs the Debian package python3-cryptography.
"""

import base64
import os
from pathlib import Path
from typing import Optional

PREFIX = "enc:v1:"
MAGIC = b"VRTS"
VERSION = 1
SALT = b"vorta-egais secrets salt v1"
INFO = b"vorta-egais secrets aes-256-gcm key v1"


def _crypto():
    try:
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    except ImportError:  # pragma: no cover - depends on the machine
        import pytest
        pytest.skip("python3-cryptography is not installed; it is needed to make protected values")
    return hashes, AESGCM, HKDF


def this_machine_id() -> str:
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            text = Path(path).read_text().strip()
        except OSError:
            continue
        if text:
            return text
    raise RuntimeError("no machine identity on this computer")


def _key(machine_id: str) -> bytes:
    hashes, _, HKDF = _crypto()
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=INFO).derive(machine_id.encode())


def wrap_bytes(data: bytes, machine_id: Optional[str] = None) -> bytes:
    """The blob of `data` protected for `machine_id` (default: this computer)."""
    _, AESGCM, _ = _crypto()
    header = MAGIC + bytes([VERSION])
    nonce = os.urandom(12)
    return header + nonce + AESGCM(_key(machine_id or this_machine_id())).encrypt(nonce, data, header)


def wrap_string(value: str, machine_id: Optional[str] = None) -> str:
    """The value protected for `machine_id` (default: this computer)."""
    return PREFIX + base64.b64encode(wrap_bytes(value.encode("utf-8"), machine_id)).decode("ascii")


def unwrap_string(text: str, machine_id: Optional[str] = None) -> str:
    """A value the agent protected on `machine_id` (default: this computer); plain text as it is."""
    if not text.startswith(PREFIX):
        return text
    return unwrap_bytes(base64.b64decode(text[len(PREFIX):], validate=True), machine_id).decode("utf-8")


def unwrap_bytes(blob: bytes, machine_id: Optional[str] = None) -> bytes:
    """The data of a blob the agent protected on `machine_id` (default: this computer)."""
    _, AESGCM, _ = _crypto()
    header, nonce, sealed = blob[:5], blob[5:17], blob[17:]
    if header != MAGIC + bytes([VERSION]):
        raise ValueError(f"not a protected blob: header {header!r}")
    return AESGCM(_key(machine_id or this_machine_id())).decrypt(nonce, sealed, header)
