"""Polling for a condition that another process brings about."""

import time


def wait_until(pred, timeout=10.0, what="condition"):
    """Gives the first true value of pred()."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"{what}: not within {timeout} s")
