"""Verification of the CMS signatures that the agent makes: a signature must check out against
the trusted test authority and either carry the signed content inside (attached, what the
operator receives) or cover given content (detached, what the cloud receives for a document).
Uses the `openssl cms` command, the same tool the fake signer signs with."""

import asyncio
import os
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Optional


@dataclass
class Verified:
    """The content found inside a valid attached signature, or why there is none."""

    content: Optional[bytes]
    reason: str = ""

    @property
    def ok(self) -> bool:
        return self.content is not None


async def verify_attached(der: bytes, ca_file: Path) -> Verified:
    """Checks an attached CMS signature (DER) against the authority in `ca_file`. A detached
    signature, a broken one and one by a certificate from elsewhere are refused."""
    proc = await asyncio.create_subprocess_exec(
        "openssl", "cms", "-verify", "-binary", "-inform", "DER", "-CAfile", str(ca_file), "-purpose", "any",
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    out, err = await proc.communicate(der)
    if proc.returncode != 0:
        text = err.decode("utf-8", "replace")
        if "no content" in text:
            return Verified(None, "the signature is detached: the signed data is not inside")
        return Verified(None, "the signature does not verify: " + (text.strip().splitlines() or ["?"])[-1])
    return Verified(out)


async def verify_detached(der: bytes, content: bytes, ca_file: Path) -> Verified:
    """Checks a detached CMS signature (DER) over `content` against the authority in
    `ca_file`."""
    with tempfile.TemporaryDirectory(prefix="vorta-sim-cms-") as tmp:
        data = Path(tmp) / "content"
        data.write_bytes(content)
        proc = await asyncio.create_subprocess_exec(
            "openssl", "cms", "-verify", "-binary", "-inform", "DER", "-content", str(data), "-CAfile", str(ca_file),
            "-purpose", "any", "-out", os.devnull,
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        _, err = await proc.communicate(der)
    if proc.returncode != 0:
        text = err.decode("utf-8", "replace")
        return Verified(None, "the signature does not verify: " + (text.strip().splitlines() or ["?"])[-1])
    return Verified(content)
