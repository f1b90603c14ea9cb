"""Polling for a condition that another process brings about."""

from __future__ import annotations

import time


def wait_for(pred, timeout=10.0, interval=0.05):
    """The first true value of `pred()` within `timeout` seconds, else its
    last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(interval)
    return pred()
