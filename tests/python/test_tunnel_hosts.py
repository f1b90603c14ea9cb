"""Host arguments of the tunnel functions are handed to the system's
resolver as C strings: a NUL inside one would cut the name short there, so
that another host is tested or contacted. They are refused instead, as paths
are."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

import orvan_ai_py as m

sys.path.insert(0, str(Path(__file__).resolve().parent))
from support.scripted_backend import ScriptedBackend  # noqa: E402
from support.scripted_backend import free_port as unused_port  # noqa: E402

HOSTS = ["127.0.0.1\0", "127.0.0.1\0.example", "\0", "0.0.0.0\0x"]


@pytest.fixture
def free_port():
    return unused_port()


@pytest.mark.parametrize("host", HOSTS)
@pytest.mark.parametrize("call", [
    lambda port, host: m.is_port_available(port, host),
    lambda port, host: m.is_port_available(port, host=host),
    lambda port, host: m.find_available_port(port, host, 3),
    lambda port, host: m.acquire_port(port, "fail", host),
    lambda port, host: m.acquire_port(port, "find_new", host=host, max_search=3),
    # Converted before the behaviour is looked at.
    lambda port, host: m.acquire_port(port, "FAIL", host),
    lambda port, host: m.wait_for_health_check(host, port, timeout_s=0),
], ids=["available", "available-kw", "find", "acquire-fail", "acquire-find-new", "acquire-unknown", "health"])
def test_nul_in_a_host_is_refused(free_port, host, call):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(free_port, host)


def test_hosts_without_nul_still_work(free_port):
    assert m.is_port_available(free_port, "127.0.0.1") is True
    assert m.is_port_available(free_port) is True
    assert m.find_available_port(free_port, "127.0.0.1", 1) == free_port
    assert m.acquire_port(free_port, "fail", None) == free_port
    app = ScriptedBackend.start()
    try:
        app.script({"GET /health": [{"status": 200}]})
        m.wait_for_health_check("127.0.0.1", app.port, timeout_s=5)
    finally:
        app.stop()
