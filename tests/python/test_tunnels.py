"""Tunnels end to end: the tunnel-client lookup and installer, quick,
managed and leased tunnels, the local gateway, ports and the process
registry, against stand-ins on 127.0.0.1 (a fake tunnel client, an update
service, a DNS server, a TLS edge, a backend and a local app).

Where the machine allows it (root with unshare), the tests run in a private
network namespace with only loopback up, so that anything that would reach
past the stand-ins fails at once instead of leaving the machine. Tests that
point the module at a stand-in through the test-build hooks (update service,
DNS servers, edge port, gateway port, short timers) skip on a build without
them.
"""

from __future__ import annotations

import base64
import gzip
import hashlib
import io
import json
import multiprocessing
import os
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import time
import urllib.request
from pathlib import Path

import pytest

import orvan_ai_py as m

sys.path.insert(0, str(Path(__file__).resolve().parent))
from support.scripted_backend import ScriptedBackend  # noqa: E402
from support.build_hooks import needs_test_hooks  # noqa: E402
from support.tunnel_standin import (  # noqa: E402
    DnsServer,
    TlsEdge,
    configure_fake_client,
    fake_client_calls,
    free_port,
    install_fake_client,
    process_gone,
    zombie_children,
)
from support.waiting import wait_for  # noqa: E402

INSIDE = os.environ.get("ORVAN_TUNNEL_NETNS") == "1"


def _netns_usable() -> bool:
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        return False
    return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


NETNS = not INSIDE and _netns_usable()


def test_tunnel_suite_in_private_network():
    if not NETNS:
        pytest.skip("no private network namespace here (or already inside one)")
    env = dict(os.environ, ORVAN_TUNNEL_NETNS="1")
    cmd = f"ip link set lo up && exec {sys.executable} -m pytest -q -p no:cacheprovider {__file__}"
    r = subprocess.run(["unshare", "-n", "sh", "-c", cmd], env=env, capture_output=True, text=True,
                       cwd=str(Path(__file__).resolve().parents[2]))
    print(r.stdout[-20000:], r.stderr[-5000:])
    assert r.returncode == 0, r.stdout[-5000:]


@pytest.fixture(autouse=True)
def _placement(request):
    if request.node.name != "test_tunnel_suite_in_private_network" and NETNS:
        pytest.skip("runs inside the private network namespace (see test_tunnel_suite_in_private_network)")


# ---------------------------------------------------------------------------
# The stand-in world, shared by the module


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    if NETNS:
        pytest.skip("outer run")
    trustme = pytest.importorskip("trustme")
    d = tmp_path_factory.mktemp("world")
    ca = trustme.CA()
    cert = ca.issue_cert("*.trycloudflare.com", "*.tunnel.test", "localhost", "127.0.0.1")
    pem = d / "edge.pem"
    cert.private_key_and_cert_chain_pem.write_to_path(str(pem))
    ca.cert_pem.write_to_path(str(d / "ca.pem"))
    gateway_port = free_port()
    app = ScriptedBackend.start()
    backend = ScriptedBackend.start()
    updates = ScriptedBackend.start(certfile=pem, keyfile=pem)
    dns = DnsServer({
        "abc-123.trycloudflare.com": {"A": ["127.0.0.1"]},
        "lease-1.tunnel.test": {"A": ["127.0.0.1"]},
        "managed.tunnel.test": {"A": ["127.0.0.1"]},
        "v6.tunnel.test": {"AAAA": ["::1"]},
        "both.tunnel.test": {"A": ["127.0.0.1"], "AAAA": ["::1"]},
        "nx.tunnel.test": "NXDOMAIN",
        "fail.tunnel.test": "SERVFAIL",
    })
    edge = TlsEdge(pem, pem, gateway_port)
    saved = dict(os.environ)
    os.environ.update({
        "ORVAN_TEST_GATEWAY_PORT": str(gateway_port),
        "ORVAN_TEST_DNS_SERVERS": dns.address,
        "ORVAN_TEST_HTTPS_PORT": str(edge.port),
        "ORVAN_TEST_CONNECTOR_IDLE_MS": "1500",
        "ORVAN_TEST_HEARTBEAT_MS": "300",
        "ORVAN_TEST_CLOUDFLARED_LAUNCHER_URL": updates.base_url + "/launcher",
        "SSL_CERT_FILE": str(d / "ca.pem"),
    })
    yield {"app": app, "backend": backend, "updates": updates, "dns": dns, "edge": edge,
           "gateway_port": gateway_port, "dir": d}
    os.environ.clear()
    os.environ.update(saved)
    for s in (app, backend, updates, dns, edge):
        s.stop()


@pytest.fixture
def home(tmp_path, monkeypatch, world):
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    for s in (world["app"], world["backend"], world["updates"]):
        s.reset()
    return h


@pytest.fixture
def errors(kit):
    import orvan_ai.core.tunnels.errors as e
    return e


def get(url, headers=None, data=None, method=None):
    req = urllib.request.Request(url, data=data, headers=headers or {}, method=method)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), NoRedirect())
    try:
        with opener.open(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def raw_http(port, request: bytes):
    """One exchange on a connection of its own, bytes as they are (urllib
    would write its own Connection field): (status line, [(name, value)],
    body)."""
    data = b""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    line, *fields = head.split(b"\r\n")
    return line, [tuple(f.split(b": ", 1)) for f in fields], body


# ---------------------------------------------------------------------------
# Errors, arguments and the handle of tunnel_open


def test_error_mapping_and_argument_checks(world, home, errors):
    with pytest.raises(errors.TunnelConfigurationError) as e:
        m.tunnel_open("cloudflare_managed", 8000)
    assert str(e.value) == "api_key is required"
    for bad in ("orvan_tunnel", "LOCALHOST", "quick"):
        with pytest.raises(ValueError, match="^unknown backend$"):
            m.tunnel_open(bad, 8000)
    with pytest.raises(OverflowError):
        m.tunnel_open("localhost", 70000)
    with pytest.raises(TypeError, match="verify_dns"):
        m.tunnel_open("localhost", 8000, verify_dns=None)
    h = m.tunnel_open("localhost", 8000, verify_local=None)
    assert (h.url, h.hostname, h.backend, h.lease_id, h.process_id) == ("http://localhost:8000", "localhost",
                                                                        "localhost", None, None)
    assert h.close() is None and h.close() is None
    with pytest.raises(ValueError, match="non-negative"):
        m.open_quick_tunnel(9, wait_s=-1)


def test_error_fallback_without_kit(world, home, no_kit):
    with pytest.raises(ValueError, match="^tunnel config error: api_key is required$"):
        m.tunnel_open("cloudflare_managed", 8000)


def test_record_classes():
    c = m.ConnectorStatus(state="connected")
    assert (c.pid, c.connected_at, c.error) == (None, None, None)
    assert c.to_dict() == {"connected_at": None, "error": None, "pid": None, "state": "connected"}
    for cls, field in ((m.LeaseInfo, "lease_id"), (m.GatewayStatus, "state"), (m.TunnelHandle, "url"),
                       (m.Diagnostics, "lease_id")):
        with pytest.raises(ValueError, match=f"missing field `{field}`"):
            cls()
    lease = dict(lease_id="l1", managed_tunnel_id="t", hostname="h", route_prefix="/s/a", public_url="https://h",
                 local_host="127.0.0.1", local_port=9, expires_at="2024-05-01 12:00:00.5+02:00",
                 tunnel_token="tok-secret", access_client_secret="acs-secret", gateway_port=8016,
                 state="pending", diagnostics_hint="")
    li = m.LeaseInfo(**lease)
    assert li.expires_at == "2024-05-01T10:00:00.500Z"
    assert "tok-secret" not in repr(li) and "acs-secret" not in repr(li)
    assert repr(li).startswith('LeaseInfo({"lease_id":"l1"')
    assert li.to_dict()["tunnel_token"] == "tok-secret"
    th = m.TunnelHandle(url="u", hostname="h", local_port=1, lease=li, backend="cloudflare_managed_lease")
    assert "tok-secret" not in repr(th) and th.to_dict()["lease"]["tunnel_token"] == "tok-secret"
    with pytest.raises(ValueError, match="invalid length 3, expected struct LeaseInfo with 14 elements"):
        m.LeaseInfo.from_dict(["a", "b", "c"])
    with pytest.raises(ValueError, match="invalid length 9, expected fewer elements in array"):
        m.TunnelHandle.from_dict(["u", "h", 1, None, None, None, "localhost", None, None])
    with pytest.raises(ValueError, match="premature end of input"):
        m.LeaseInfo(**dict(lease, expires_at="2024-05-01T12:00:00"))
    with pytest.raises(ValueError):
        li.local_port = 70000
    assert li.local_port == 9
    with pytest.raises(ValueError, match="unknown variant `Stopped`"):
        m.GatewayStatus(state="Stopped", port=1, routes=[])
    with pytest.raises(ValueError, match="invalid length 2, expected a tuple of size 3"):
        m.GatewayStatus(state="running", port=1, routes=[("/p", "h")])
    g = m.GatewayStatus(state="running", port=1, routes=[("/p", "h", 2)])
    assert g.routes == [["/p", "h", 2]]


# ---------------------------------------------------------------------------
# Finding and installing the tunnel client


def test_lookup_order_and_relative_paths(world, home, tmp_path, monkeypatch):
    assert m.get_cloudflared_path() is None
    on_path = tmp_path / "path-bin"
    on_path.mkdir()
    (on_path / "cloudflared").write_text("#!/bin/sh\n")
    (on_path / "cloudflared").chmod(0o755)
    monkeypatch.setenv("PATH", f"{on_path}:/usr/bin:/bin")
    assert m.get_cloudflared_path() == str(on_path / "cloudflared")
    assert m.get_cloudflared_path(prefer_system=False) is None
    # A relative PATH entry names the working directory: never searched.
    monkeypatch.chdir(on_path)
    monkeypatch.setenv("PATH", ".:bin:/usr/bin")
    assert m.get_cloudflared_path() is None
    client = install_fake_client(home)
    assert m.get_cloudflared_path(False) == str(client)
    monkeypatch.setenv("HOME", "")
    assert m.get_cloudflared_path() is None
    with pytest.raises(Exception, match="cloudflared not found"):
        m.require_cloudflared()
    with pytest.raises(Exception, match="HOME not set"):
        m.ensure_cloudflared_installed(force=True)


def _tgz(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tf:
        for name, data, kind in entries:
            info = tarfile.TarInfo(name)
            if kind == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                tf.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                tf.addfile(info, io.BytesIO(data))
    return buf.getvalue()


BINARY = b"#!/bin/sh\necho installed-client\n"


@needs_test_hooks
@pytest.mark.parametrize("payload, expect", [
    (BINARY, BINARY),
    (gzip.compress(BINARY), BINARY),
    (_tgz([("README", b"x", "file"), ("cloudflared", BINARY, "file")]), BINARY),
    (_tgz([("./cloudflared", BINARY, "file")]), BINARY),
    # Hostile archives: nothing but the top-level regular file is taken.
    (_tgz([("../cloudflared", b"evil", "file"), ("/tmp/cloudflared", b"evil", "file"),
           ("cloudflared", "/etc/passwd", "link")]), "archive holds no regular file named cloudflared"),
    (_tgz([("../../escape", b"evil", "file"), ("cloudflared", BINARY, "file")]), BINARY),
])
def test_installer_payloads(world, home, payload, expect, tmp_path):
    up = world["updates"]
    up.script({
        "GET /launcher/v1/linux/amd64/versions/stable": [{"json": {"url": up.base_url + "/dl/c"}}],
        "GET /launcher/v1/linux/arm64/versions/stable": [{"json": {"url": up.base_url + "/dl/c"}}],
        "GET /dl/c": [{"body_b64": base64.b64encode(payload).decode()}],
    })
    target = home / ".orvan" / "bin" / "cloudflared"
    if isinstance(expect, bytes):
        assert m.ensure_cloudflared_installed(force=True) == str(target)
        assert target.read_bytes() == expect
        assert oct(target.stat().st_mode & 0o777) == "0o755"
    else:
        with pytest.raises(Exception, match=expect):
            m.ensure_cloudflared_installed(force=True)
        assert not target.exists()
    assert not (tmp_path.parent / "escape").exists()
    assert [p.name for p in target.parent.iterdir() if p.name.endswith(".tmp")] == []


@needs_test_hooks
@pytest.mark.parametrize("meta, download, message", [
    ({"status": 404, "body": "<html>nope</html>"}, None, "cloudflared metadata fetch failed: HTTP status 404"),
    ({"body": "<html>"}, None, "cloudflared metadata parse failed"),
    ({"json": {"url": None}}, None, "cloudflared metadata missing url"),
    ({"json": {"version": 1}}, None, "cloudflared metadata missing url"),
    ({"json": {"url": "http://127.0.0.1:9/c"}}, None, "download failed: refusing a non-https address"),
    ("url", {"status": 500, "body": "x"}, "download failed: HTTP status 500"),
    ("sha", {"body": "payload"}, "sha256 mismatch"),
])
def test_installer_refusals(world, home, meta, download, message):
    up = world["updates"]
    if meta == "url":
        meta = {"json": {"url": up.base_url + "/dl/c"}}
    elif meta == "sha":
        meta = {"json": {"url": up.base_url + "/dl/c", "sha256": hashlib.sha256(b"other").hexdigest()}}
    script = {f"GET /launcher/v1/linux/{a}/versions/stable": [meta] for a in ("amd64", "arm64")}
    if download:
        script["GET /dl/c"] = [download]
    up.script(script)
    with pytest.raises(Exception, match=message):
        m.ensure_cloudflared_installed(force=True)
    assert not (home / ".orvan" / "bin" / "cloudflared").exists()


@needs_test_hooks
def test_installer_checksum_and_existing_client(world, home):
    up = world["updates"]
    up.script({**{f"GET /launcher/v1/linux/{a}/versions/stable": [
        {"json": {"url": up.base_url + "/dl/c", "sha256": hashlib.sha256(BINARY).hexdigest()}}]
        for a in ("amd64", "arm64")}, "GET /dl/c": [{"body_b64": base64.b64encode(BINARY).decode()}]})
    path = m.ensure_cloudflared_installed()
    assert Path(path).read_bytes() == BINARY
    n = len(up.requests())
    # Present now: no request at all without force.
    assert m.ensure_cloudflared_installed() == path and len(up.requests()) == n


# ---------------------------------------------------------------------------
# Quick and managed tunnels with the fake client


def test_quick_tunnel_url_argv_and_stop(world, home, errors):
    install_fake_client(home, url="https://abc-123.trycloudflare.com")
    url, handle = m.open_quick_tunnel(8123, wait_s=10)
    assert url == "https://abc-123.trycloudflare.com"
    call = fake_client_calls(home)[-1]
    assert call["argv"] == ["tunnel", "--config", "/dev/null", "--url", "http://127.0.0.1:8123"]
    assert handle.pid == call["pid"] and handle.poll() is None
    m.stop_tunnel(handle)
    assert process_gone(handle.pid)
    for op in (handle.poll, handle.wait, handle.kill, handle.terminate):
        with pytest.raises(ValueError, match="^process not found$"):
            op()
    assert m.stop_tunnel(handle) is None
    with pytest.raises(TypeError, match="handle"):
        m.stop_tunnel("proc-x")


@pytest.mark.parametrize("settings, kind, message", [
    ({"exit": 3, "lines": ["nothing here"], "mode": "none"}, "TunnelError", "cloudflared exited early with status exit status: 3"),
    ({"lines": ["https://ABC.trycloudflare.com"], "mode": "none"}, "TunnelError",
     "timed out waiting for quick tunnel URL"),
])
def test_quick_tunnel_failures_leave_no_process(world, home, errors, settings, kind, message):
    install_fake_client(home, **settings)
    with pytest.raises(getattr(errors, kind), match=message):
        m.open_quick_tunnel(8123, wait_s=1.5)
    assert process_gone(fake_client_calls(home)[-1]["pid"])


def test_output_readers_drain_floods_and_bad_bytes(world, home):
    # 100k lines before the address: a reader that stopped would leave the
    # client blocked on a full pipe and the address never seen.
    install_fake_client(home, invalid_utf8=True, flood=100_000, url="https://abc-123.trycloudflare.com")
    url, handle = m.open_quick_tunnel(8123, wait_s=30)
    assert url == "https://abc-123.trycloudflare.com"
    m.stop_tunnel(handle)


@needs_test_hooks
def test_quick_tunnel_dns_verification(world, home, errors):
    install_fake_client(home, url="https://abc-123.trycloudflare.com")
    # The edge passes to the gateway, which answers 404 for unknown paths:
    # verified.
    url, handle = m.open_quick_tunnel_with_dns_verification(8123, wait_s=10, verify_dns=True)
    m.stop_tunnel(handle)
    install_fake_client(home, url="https://nx-9.trycloudflare.com")
    with pytest.raises(errors.TunnelError, match="Domain name not found"):
        m.open_quick_tunnel_with_dns_verification(8123, wait_s=10)
    # A public address whose check failed is killed and reaped.
    assert process_gone(fake_client_calls(home)[-1]["pid"])


def test_managed_tunnel_token_stays_off_the_command_line(world, home, errors):
    install_fake_client(home, mode="managed")
    handle = m.open_managed_tunnel_with_connection_wait("tok-123", timeout_s=10)
    call = fake_client_calls(home)[-1]
    assert call["argv"] == ["tunnel", "run"] and call["token_env"] == "tok-123"
    assert "tok-123" not in Path(f"/proc/{handle.pid}/cmdline").read_bytes().decode()
    handle.kill()
    assert handle.wait() == 0  # ended by a signal
    install_fake_client(home, mode="none", exit=1)
    with pytest.raises(errors.ConnectorError, match="cloudflared exited early with status exit status: 1"):
        m.open_managed_tunnel_with_connection_wait("t", timeout_s=10)
    install_fake_client(home, mode="none")
    with pytest.raises(errors.ConnectorError, match="cloudflared connection timeout"):
        m.open_managed_tunnel_with_connection_wait("t", timeout_s=0.5)
    assert process_gone(fake_client_calls(home)[-1]["pid"])


def test_process_handle_exit_codes_and_waits(world, home):
    install_fake_client(home, mode="none", exit=3, delay=0.3)
    h = m.open_managed_tunnel("t")
    assert h.wait(timeout_s=0) is None
    assert h.wait() == 3 and h.poll() == 3 and h.wait(0.1) == 3
    install_fake_client(home, mode="none", ignore_sigterm=True)
    h = m.open_managed_tunnel("t")
    h.terminate()
    assert h.wait(timeout_s=5) == 0
    m.stop_tunnel(h)


def test_managed_via_tunnel_open_and_double_close(world, home, errors):
    install_fake_client(home, mode="managed")
    b = world["backend"]
    b.script({"POST /api/v1/tunnels/rotate": [{"json": {"tunnel_token": "rot-tok", "hostname": "managed.tunnel.test"}}]})
    h = m.tunnel_open("cloudflare_managed", 8124, api_key="k1", backend_url=b.base_url + "/api/", verify_dns=False)
    assert (h.url, h.hostname) == ("https://managed.tunnel.test", "managed.tunnel.test")
    req = b.requests()[-1]
    assert req["path"] == "/api/v1/tunnels/rotate" and json.loads(req["body"]) == {"local_host": "127.0.0.1", "local_port": 8124}
    pid = fake_client_calls(home)[-1]["pid"]
    assert h.close() is None and process_gone(pid)
    with pytest.raises(ValueError, match=rf"^process error: process id {h.process_id} not found$"):
        h.close()


def test_create_and_rotate_answers(world, home, errors):
    b = world["backend"]
    b.script({"POST /api/v1/tunnels/rotate": [{"json": {"tunnel_token": "t", "hostname": "h"}},
                                              {"status": 500, "body": "boom"},
                                              {"json": {"tunnel_token": "t"}}]})
    d = m.rotate_tunnel("k", 8000, backend_url=b.base_url + "/v1")
    assert list(d) == ["tunnel_token", "hostname", "access_client_id", "access_client_secret", "dns_verified"]
    assert d["access_client_id"] is None
    with pytest.raises(errors.TunnelAPIError, match="^rotate failed: boom$"):
        m.rotate_tunnel("k", 8000, backend_url=b.base_url)
    with pytest.raises(errors.TunnelAPIError, match="^error decoding response body$"):
        m.rotate_tunnel("k", 8000, backend_url=b.base_url)


# ---------------------------------------------------------------------------
# Health checks and DNS


def test_health_check_statuses_and_key(world, home, errors):
    app = world["app"]
    app.script({"GET /health": [{"status": 503}, {"status": 400}]})
    m.wait_for_health_check("127.0.0.1", app.port, api_key="ck", timeout_s=5)
    hs = [r for r in app.requests() if r["path"] == "/health"]
    assert len(hs) == 2
    assert all(dict((k.lower(), v) for k, v in r["headers"])["x-orvan-container-authorization"] == "Bearer ck"
               for r in hs)
    with pytest.raises(errors.LocalAppError,
                       match=rf"^health check failed: http://127.0.0.1:{app.port}/health not ready after 0s$"):
        m.wait_for_health_check("127.0.0.1", app.port, timeout_s=0)


@needs_test_hooks
def test_dns_verification_rules(world, home, errors):
    # DNS failures have the general class.
    with pytest.raises(errors.TunnelError) as e:
        m.verify_tunnel_dns_resolution("https://nx.tunnel.test/", timeout_s=5)
    assert type(e.value) is errors.TunnelError
    m.verify_tunnel_dns_resolution("http://localhost:1/x", timeout_s=0)
    m.verify_tunnel_dns_resolution("https://127.0.0.1:1", timeout_s=0)
    with pytest.raises(errors.TunnelError, match="Server failed|SERVFAIL|server"):
        m.verify_tunnel_dns_resolution("https://fail.tunnel.test/", timeout_s=20)
    with pytest.raises(errors.TunnelError, match=r"^dns verification timeout: v6.tunnel.test \(Some\(\""):
        # Resolved to ::1 (AAAA only), where nothing listens on the edge port.
        m.verify_tunnel_dns_resolution("https://v6.tunnel.test/", timeout_s=1.5)
    with pytest.raises(errors.TunnelError, match=r"^dns verification timeout: both.tunnel.test \(None\)$"):
        m.verify_tunnel_dns_resolution("https://both.tunnel.test/", timeout_s=0)


# ---------------------------------------------------------------------------
# Leased tunnels: manager, gateway, connector


LEASE = {"lease_id": "L1", "managed_tunnel_id": "mt", "hostname": "lease-1.tunnel.test", "route_prefix": "/s/rt_a",
         "public_url": "https://lease-1.tunnel.test/s/rt_a", "expires_at": "2030-01-01T00:00:00Z",
         "tunnel_token": "lease-tok"}


def _lease_script(b, lease=LEASE, heartbeat=None):
    lid = lease["lease_id"]
    b.script({"POST /api/v1/tunnels/lease": [{"json": lease}],
              f"POST /api/v1/tunnels/lease/{lid}/heartbeat": [heartbeat or {"json": {"action": "none"}}],
              f"POST /api/v1/tunnels/lease/{lid}/release": [{"json": {}}]})


@needs_test_hooks
def test_leased_tunnel_end_to_end(world, home):
    install_fake_client(home, mode="managed")
    app, b = world["app"], world["backend"]
    app.script({"GET /health": [{"status": 200}], "GET /": [{"status": 404}],
                "GET /x": [{"status": 201, "headers": [["X-App", "1"]], "body": "hello"}]})
    _lease_script(b)
    h = m.tunnel_open("cloudflare_managed_lease", app.port, api_key="k-lease", backend_url=b.base_url,
                      verify_local=True, verify_dns=True)
    assert (h.url, h.hostname, h.lease_id, h.process_id) == (LEASE["public_url"], LEASE["hostname"], "L1", None)
    create = next(r for r in b.requests() if r["path"] == "/api/v1/tunnels/lease")
    sent = json.loads(create["body"])
    assert sent["local_port"] == app.port and sent["requested_ttl_seconds"] == 3600
    assert sent["app_name"] is None and sent["reuse_connector"] is True
    assert create["header_map"]["authorization"] == "Bearer k-lease"
    # The public readiness probe went through the edge and the gateway to the app.
    assert any(r["path"] == "/" for r in app.requests())
    # A public request: edge -> gateway -> app.
    port = world["edge"].port
    import ssl
    ctx = ssl.create_default_context(cafile=str(world["dir"] / "ca.pem"))
    conn_req = urllib.request.Request(f"https://127.0.0.1:{port}/s/rt_a/x", headers={"Host": LEASE["hostname"]})
    with urllib.request.urlopen(conn_req, context=ctx, timeout=10) as r:
        assert (r.status, r.headers["X-App"], r.read()) == (201, "1", b"hello")
    # Heartbeats keep coming.
    assert wait_for(lambda: len([r for r in b.requests() if r["path"].endswith("/heartbeat")]) >= 3)
    connector_pid = fake_client_calls(home)[-1]["pid"]
    assert fake_client_calls(home)[-1]["token_env"] == "lease-tok"
    h.close()
    assert any(r["path"] == "/api/v1/tunnels/lease/L1/release" for r in b.requests())
    time.sleep(0.4)
    n = len([r for r in b.requests() if r["path"].endswith("/heartbeat")])
    time.sleep(0.8)
    assert len([r for r in b.requests() if r["path"].endswith("/heartbeat")]) == n
    status, _, body = get(f"http://127.0.0.1:{world['gateway_port']}/s/rt_a/x")
    assert status == 404 and json.loads(body) == {"error": "no_route", "message": "No route found"}
    # The connector stops after its idle time with no lease.
    assert process_gone(connector_pid, timeout=10)
    h.close()  # again: fine


@needs_test_hooks
def test_failed_lease_open_undoes_its_steps(world, home, errors):
    install_fake_client(home, mode="none", lines=["ERR failed to connect to edge"])
    app, b = world["app"], world["backend"]
    lease = dict(LEASE, lease_id="L2", route_prefix="/s/rt_b", tunnel_token="other-token")
    _lease_script(b, lease)
    with pytest.raises(errors.ConnectorError, match="^Connection failed$"):
        m.tunnel_open("cloudflare_managed_lease", app.port, api_key="k", backend_url=b.base_url, verify_dns=False)
    assert wait_for(lambda: any(r["path"] == "/api/v1/tunnels/lease/L2/release" for r in b.requests()))
    status, _, _ = get(f"http://127.0.0.1:{world['gateway_port']}/s/rt_b/")
    assert status == 404
    assert process_gone(fake_client_calls(home)[-1]["pid"], timeout=10)


@needs_test_hooks
@pytest.mark.parametrize("token, first, first_error, then, retry_error", [
    # An error line, then the registration: the reopen reads what followed
    # the reported line and opens.
    ("retry-connects", dict(mode="managed", lines=["ERR failed to connect to edge"]), "^Connection failed$",
     dict(mode="managed"), None),
    # Failed and ended: the reopen runs a new client and reports its outcome.
    ("retry-ends", dict(mode="none", lines=["ERR unauthorized"], exit=1),
     "^(Unauthorized|cloudflared exited early: exit status: 1)$",
     dict(mode="none", lines=["ERR rate limit"], exit=1), "^(Rate limited|cloudflared exited early: exit status: 1)$"),
])
def test_reopen_after_a_failed_connector_start(world, home, errors, token, first, first_error, then, retry_error):
    install_fake_client(home, **first)
    app, b = world["app"], world["backend"]
    _lease_script(b, dict(LEASE, lease_id="L5", route_prefix="/s/rt_e", tunnel_token=token))

    def reopen():
        return m.tunnel_open("cloudflare_managed_lease", app.port, api_key="k", backend_url=b.base_url,
                             verify_dns=False)

    with pytest.raises(errors.ConnectorError, match=first_error):
        reopen()
    runs = len(fake_client_calls(home))
    configure_fake_client(home, **then)
    if retry_error is None:
        reopen().close()
    else:
        with pytest.raises(errors.ConnectorError, match=retry_error):
            reopen()
        assert len(fake_client_calls(home)) == runs + 1


class _Interrupted(Exception):
    pass


@needs_test_hooks
def test_interrupted_lease_open_leaves_no_client_running(world, home, errors):
    # A signal handler raises (as Ctrl-C does) while the connector waits for
    # a client that never connects: the open gives up and releases its
    # lease, and the client, used by no lease, stops after the idle time.
    install_fake_client(home, mode="none")
    app, b = world["app"], world["backend"]
    _lease_script(b, dict(LEASE, lease_id="L6", route_prefix="/s/rt_f", tunnel_token="interrupted-token"))

    def interrupt(signum, frame):
        if not fake_client_calls(home):  # the connector is not waiting on the client yet
            signal.setitimer(signal.ITIMER_REAL, 0.1)
            return
        raise _Interrupted()

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(_Interrupted):
            m.tunnel_open("cloudflare_managed_lease", app.port, api_key="k", backend_url=b.base_url,
                          verify_dns=False)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert wait_for(lambda: any(r["path"] == "/api/v1/tunnels/lease/L6/release" for r in b.requests()))
    assert process_gone(fake_client_calls(home)[-1]["pid"], timeout=10)


@needs_test_hooks
def test_heartbeats_report_a_client_that_died_as_not_connected(world, home):
    install_fake_client(home, mode="managed", exit=0, exit_after=1.0)
    app, b = world["app"], world["backend"]
    _lease_script(b, dict(LEASE, lease_id="L7", route_prefix="/s/rt_g", tunnel_token="dies-token"))

    def reported():
        return [json.loads(r["body"])["connected_to_edge"] for r in b.requests()
                if r["path"] == "/api/v1/tunnels/lease/L7/heartbeat"]

    h = m.tunnel_open("cloudflare_managed_lease", app.port, api_key="k", backend_url=b.base_url, verify_dns=False)
    try:
        assert reported()[0] is True
        assert process_gone(fake_client_calls(home)[-1]["pid"], timeout=10)
        # One heartbeat may have been under way as the client died.
        since = len(reported()) + 1
        assert wait_for(lambda: len(reported()) >= since + 4)
        assert set(reported()[since:]) == {False}
    finally:
        h.close()


@needs_test_hooks
def test_gateway_forwarding_matches_the_app(world, home):
    install_fake_client(home, mode="managed")
    app, b = world["app"], world["backend"]
    lease = dict(LEASE, lease_id="L3", route_prefix="/s/rt_c")
    _lease_script(b, lease)
    app.script({"GET /health": [{"status": 200}],
                "GET /page": [{"status": 200, "headers": [["X-One", "a"], ["Set-Cookie", "a=1"], ["Set-Cookie", "b=2"],
                                                          ["Keep-Alive", "timeout=5"]], "body": "abc" * 1000}],
                "GET /moved": [{"status": 302, "headers": [["Location", "/elsewhere"]], "body": ""}],
                "GET /odd": [{"status": 299, "headers": [["Connection", "X-App-Secret"], ["X-App-Secret", "s"],
                                                         ["X-Kept", "k"]], "body": "odd"}],
                "GET /broken": [{"status": 520, "body": "x"}],
                "POST /echo": [{"echo": True}]})
    h = m.tunnel_open("cloudflare_managed_lease", app.port, api_key="k", backend_url=b.base_url, verify_dns=False)
    gw = f"http://127.0.0.1:{world['gateway_port']}"
    try:
        direct = get(f"http://127.0.0.1:{app.port}/page?q=1")
        via = get(f"{gw}/s/rt_c/page?q=1")
        strip = {"date", "server", "keep-alive", "connection", "content-length"}
        assert via[0] == direct[0] and via[2] == direct[2]
        assert {k: v for k, v in via[1].items() if k.lower() not in strip} == \
               {k: v for k, v in direct[1].items() if k.lower() not in strip}
        assert "Keep-Alive" not in via[1]
        status, headers, _ = get(f"{gw}/s/rt_c/moved")
        assert status == 302 and headers["Location"] == "/elsewhere"
        # Fields that a Connection field names are that connection's own.
        _, _, body = raw_http(world["gateway_port"],
                              b"POST /s/rt_c/echo? HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n"
                              b"Connection: close, X-Drop\r\nX-Drop: 1\r\nconnection: x-hop ,\r\nX-HOP: 2\r\n"
                              b"X-Keep: 1\r\nTE: trailers\r\n\r\npayload")
        seen = json.loads(body)
        names = {k.lower() for k, _ in seen["headers"]}
        assert seen["target"] == "/echo?" and seen["body"] == "payload"
        assert "x-keep" in names and names.isdisjoint({"te", "connection", "x-drop", "x-hop"})
        # Statuses without a standard name keep none; the app's Connection
        # field is read the same way.
        for path, line, fields, text in (
                ("odd", b"HTTP/1.1 299 ", [(b"X-Kept", b"k")], b"odd"),
                ("broken", b"HTTP/1.1 520 ", [], b"x"),
                ("moved", b"HTTP/1.1 302 Found", [(b"Location", b"/elsewhere")], b"")):
            got = raw_http(world["gateway_port"], f"GET /s/rt_c/{path} HTTP/1.1\r\nHost: h\r\n"
                                                  "Connection: close\r\n\r\n".encode())
            kept = [f for f in got[1] if f[0].lower() not in (b"content-length", b"connection", b"date", b"server")]
            assert (got[0], kept, got[2]) == (line, fields, text)
        assert get(f"{gw}/__orvan/gateway/health?x=1")[2] == b'{"status":"ok","gateway":"running"}'
        assert json.loads(get(f"{gw}/s/rt_c/__orvan/ready")[2])["status"] == "ok"
        assert get(f"{gw}/nope/__orvan/ready")[0] == 404
    finally:
        h.close()
    # The connector stops after its idle time, before the run ends.
    assert process_gone(fake_client_calls(home)[-1]["pid"], timeout=10)


def _open_route(world, home, lease_id, prefix, script):
    install_fake_client(home, mode="managed")
    app, b = world["app"], world["backend"]
    _lease_script(b, dict(LEASE, lease_id=lease_id, route_prefix=prefix))
    app.script(dict({"GET /health": [{"status": 200}]}, **script))
    return m.tunnel_open("cloudflare_managed_lease", app.port, api_key="k", backend_url=b.base_url, verify_dns=False)


# Heads of the app's answer that hold a broken field line, and the fields the
# client is given for them: never a line the app's fields did not make.
BROKEN_HEADS = {
    # A bare CR inside a value: a client that ends lines at CR would read a
    # second field.
    "bare_cr": (b"X-A: a\rSet-Cookie: evil=1\r\nX-B: 1\r\n", [(b"X-A", b"a Set-Cookie: evil=1"), (b"X-B", b"1")]),
    # Folded lines continue the value before them, joined by one space.
    "obs_fold": (b"X-A: a\r\n Set-Cookie: evil=1\r\n\tmore\r\nX-B: 1\r\n",
                 [(b"X-A", b"a Set-Cookie: evil=1 more"), (b"X-B", b"1")]),
    # A name that is no token drops its field, and a folded line after it
    # goes with it.
    "bad_name": (b"X A\x01: a\r\n Set-Cookie: evil=1\r\nX(y): 2\r\nX-B: 1\r\n", [(b"X-B", b"1")]),
}


@needs_test_hooks
def test_gateway_answer_fields_are_whole_lines(world, home):
    script = {f"GET /{name}": [{"raw": ("HTTP/1.1 200 OK\r\n".encode() + head +
                                        b"Content-Length: 2\r\nConnection: close\r\n\r\nok").decode("latin-1")}]
              for name, (head, _) in BROKEN_HEADS.items()}
    h = _open_route(world, home, "L10", "/s/rt_h", script)
    try:
        for name, (_, fields) in BROKEN_HEADS.items():
            line, got, body = raw_http(world["gateway_port"],
                                       f"GET /s/rt_h/{name} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n".encode())
            kept = [f for f in got if f[0].lower() not in (b"content-length", b"connection", b"date", b"server")]
            assert (line, kept, body) == (b"HTTP/1.1 200 OK", fields, b"ok"), name
    finally:
        h.close()


# Trailer fields of a chunked request, and the head fields beside them: the
# app sees the head's fields only.
TRAILERS = [
    (b"", b"Authorization: Bearer x\r\n"),
    # A trailer of a name the head holds is not added to the head's field.
    (b"X-Forwarded-For: 9.9.9.9\r\n", b"X-Forwarded-For: 1.2.3.4\r\n"),
    (b"", b"Host: evil\r\nX-Forwarded-For: 1.2.3.4\r\nConnection: keep-alive\r\n"),
]


@needs_test_hooks
def test_gateway_forwards_no_request_trailers(world, home):
    h = _open_route(world, home, "L11", "/s/rt_t", {"POST /echo": [{"echo": True}]})
    try:
        for head, trailers in TRAILERS:
            _, _, body = raw_http(world["gateway_port"],
                                  b"POST /s/rt_t/echo HTTP/1.1\r\nHost: h\r\n" + head +
                                  b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                  b"3\r\nabc\r\n0\r\n" + trailers + b"\r\n")
            seen = json.loads(body)
            assert seen["body"] == "abc"

            def values(fields, name):
                return [v for k, v in fields if k.lower() == name]

            sent = [("Host", "h")] + [tuple(f.split(": ", 1)) for f in head.decode().splitlines()]
            for f in trailers.decode().splitlines():
                name = f.split(":")[0].lower()
                assert values(seen["headers"], name) == values(sent, name), (name, seen["headers"])
    finally:
        h.close()


# ---------------------------------------------------------------------------
# Ports


def _listener(host="127.0.0.1"):
    code = ("import socket,sys,time;s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);"
            f"s.bind(('{host}',0));s.listen();print(s.getsockname()[1],flush=True);time.sleep(60)")
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    return p, int(p.stdout.readline())


def test_kill_port_signals_only_the_listener(world, home, errors):
    listener, port = _listener()
    code = (f"import socket,time;c=socket.create_connection(('127.0.0.1',{port}));"
            "print('up',flush=True);time.sleep(60)")
    client = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    assert client.stdout.readline().strip() == "up"
    try:
        assert m.is_port_available(port, "127.0.0.1") is False
        assert m.kill_port(port) is True
        assert listener.wait(timeout=5) == -signal.SIGKILL
        assert client.poll() is None  # the connected client is not the holder
        assert m.kill_port(port) is False
    finally:
        client.kill()
        client.wait()


def test_port_search_and_conflicts(world, home, errors):
    listener, port = _listener()
    try:
        with pytest.raises(errors.TunnelConfigurationError, match=f"^port {port} is already in use$"):
            m.acquire_port(port, "fail", host="127.0.0.1")
        assert m.acquire_port(port, "find_new", host="127.0.0.1") != port
        with pytest.raises(ValueError, match="^unknown conflict behavior$"):
            m.acquire_port(port, "Fail")
        with pytest.raises(errors.TunnelConfigurationError, match=f"^no available port found starting from {port}$"):
            m.find_available_port(port, host="127.0.0.1", max_attempts=0)
        assert m.acquire_port(port, "evict", host="127.0.0.1") == port
        assert listener.wait(timeout=5) == -signal.SIGKILL
    finally:
        listener.kill()
        listener.wait()


# ---------------------------------------------------------------------------
# Threads, forks and leftovers


def _child_uses_parent_handle(handle, q):
    try:
        handle.kill()
        q.put("killed")
    except ValueError as e:
        q.put(str(e))


def test_forked_child_never_touches_parent_processes(world, home):
    install_fake_client(home, mode="managed")
    h = m.open_managed_tunnel("t")
    ctx = multiprocessing.get_context("fork")
    q = ctx.Queue()
    p = ctx.Process(target=_child_uses_parent_handle, args=(h, q))
    p.start()
    assert q.get(timeout=20) == "process not found"
    p.join(10)
    assert h.poll() is None
    m.stop_tunnel(h)
    assert process_gone(h.pid)


def test_no_zombies_left(world, home):
    assert wait_for(lambda: zombie_children() == [], timeout=10), zombie_children()


def test_a_process_that_exits_while_its_status_is_read_is_gone(monkeypatch):
    # /proc/<pid>/status opens, then the read fails with ESRCH once the
    # process is reaped in between.
    import support.tunnel_standin as standin

    class Vanishing:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def __iter__(self):
            raise ProcessLookupError(3, "No such process")

    monkeypatch.setattr(standin, "open", lambda *args, **kwargs: Vanishing(), raising=False)
    assert process_gone(os.getpid(), timeout=1)
