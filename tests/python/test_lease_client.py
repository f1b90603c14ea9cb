"""The lease client class against a scripted backend on 127.0.0.1: what each
method sends (method, target, headers, body), how answers and failures come
back, the backend URL it chooses, and that ids and error bodies from outside
cannot steer a request elsewhere or swell an error.
"""

from __future__ import annotations

import base64
import json
import sys
from pathlib import Path

import pytest

import orvan_ai_py as m

sys.path.insert(0, str(Path(__file__).resolve().parent))
from support.failing_child import fail_in_child  # noqa: E402
from support.scripted_backend import ScriptedBackend, free_port  # noqa: E402

API = "/api/v1/tunnels"
LEASE = {"lease_id": "L1", "managed_tunnel_id": "mt", "hostname": "lease-1.tunnel.test", "route_prefix": "/s/rt_a",
         "public_url": "https://lease-1.tunnel.test/s/rt_a", "expires_at": "2030-01-01T02:00:00.5+02:00",
         "tunnel_token": "lease-tok"}
ITEM = {k: LEASE[k] for k in ("lease_id", "managed_tunnel_id", "hostname", "route_prefix", "public_url",
                              "expires_at")}
# Everything that chooses a backend URL when none is given.
URL_VARIABLES = ("ORVAN_BACKEND_URL", "ORVAN_BACKEND_URL_OVERRIDE", "ENVIRONMENT", "APP_ENVIRONMENT",
                 "RAILWAY_ENVIRONMENT", "RAILWAY_ENVIRONMENT_NAME", "ENV", "DEV_ORVAN_BACKEND_URL",
                 "PROD_ORVAN_BACKEND_URL", "ORVAN_API_URL", "DEV_BACKEND_URL", "PROD_BACKEND_URL", "BACKEND_URL")


@pytest.fixture(scope="module")
def server():
    s = ScriptedBackend.start()
    yield s
    s.stop()


@pytest.fixture
def backend(server, monkeypatch):
    server.reset()
    for name in URL_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return server


@pytest.fixture
def client(backend):
    return m.LeaseClient("k", backend_url=backend.base_url)


def only_request(backend) -> dict:
    (req,) = backend.requests()
    return req


def raises_display(text: str):
    """The class's one error style: ValueError with the full display text."""
    return pytest.raises(ValueError, match="^" + text.replace("(", r"\(").replace(")", r"\)") + "$")


# ---------------------------------------------------------------------------
# What each method sends


def test_create_lease_sends_every_key_and_reads_the_lease(backend, client):
    backend.script({f"POST {API}/lease": [{"json": dict(LEASE, access_client_id="aid")}]})
    lease = client.create_lease("inst", 8000)
    req = only_request(backend)
    assert (req["method"], req["target"]) == ("POST", f"{API}/lease")
    headers = req["header_map"]
    assert headers["authorization"] == "Bearer k"
    assert headers["content-type"] == "application/json"
    assert headers["user-agent"] == "orvan-core/0.1"
    # Compact, keys in byte order, absent values as null: nothing left out.
    assert req["body"] == (b'{"app_name":null,"client_instance_id":"inst","idempotency_key":null,'
                           b'"local_host":"127.0.0.1","local_port":8000,"requested_ttl_seconds":3600,'
                           b'"reuse_connector":true}')
    assert lease.to_dict() == {
        "lease_id": "L1", "managed_tunnel_id": "mt", "hostname": "lease-1.tunnel.test", "route_prefix": "/s/rt_a",
        "public_url": "https://lease-1.tunnel.test/s/rt_a", "local_host": "127.0.0.1", "local_port": 8000,
        "expires_at": "2030-01-01T00:00:00.500Z", "tunnel_token": "lease-tok", "access_client_id": "aid",
        "access_client_secret": None, "gateway_port": 8016, "state": "pending", "diagnostics_hint": ""}

    backend.reset()
    backend.script({f"POST {API}/lease": [{"json": dict(LEASE, gateway_port=None, diagnostics_hint="see logs")}]})
    lease = client.create_lease(client_instance_id="i", local_port=0, local_host="::1", app_name="app",
                                requested_ttl_seconds=-5, reuse_connector=False, idempotency_key="once")
    assert json.loads(only_request(backend)["body"]) == {
        "app_name": "app", "client_instance_id": "i", "idempotency_key": "once", "local_host": "::1",
        "local_port": 0, "requested_ttl_seconds": -5, "reuse_connector": False}
    # Local host and port are the call's own: the backend does not echo them.
    assert (lease.local_host, lease.local_port, lease.gateway_port, lease.diagnostics_hint) == (
        "::1", 0, 8016, "see logs")


@pytest.mark.parametrize("kwargs, body", [
    ({}, b'{"connected_to_edge":false,"gateway_ready":false,"last_error":null,"local_ready":false}'),
    ({"connected_to_edge": True, "local_ready": True, "last_error": ""},
     b'{"connected_to_edge":true,"gateway_ready":false,"last_error":"","local_ready":true}'),
    ({"gateway_ready": True, "last_error": "x" * 1500},
     b'{"connected_to_edge":false,"gateway_ready":true,"last_error":"' + b"x" * 1000 + b'","local_ready":false}'),
    # Characters are counted, not bytes.
    ({"last_error": "\u00e9" * 1000},
     b'{"connected_to_edge":false,"gateway_ready":false,"last_error":"' + "\u00e9".encode() * 1000
     + b'","local_ready":false}'),
    ({"last_error": "\U0001F600" * 1001},
     b'{"connected_to_edge":false,"gateway_ready":false,"last_error":"' + "\U0001F600".encode() * 1000
     + b'","local_ready":false}'),
])
def test_heartbeat_body(backend, client, kwargs, body):
    backend.script({f"POST {API}/lease/L1/heartbeat": [{"json": {}}]})
    client.heartbeat("L1", **kwargs)
    req = only_request(backend)
    assert (req["method"], req["target"], req["body"]) == ("POST", f"{API}/lease/L1/heartbeat", body)
    assert req["header_map"]["authorization"] == "Bearer k"


@pytest.mark.parametrize("answer, result", [
    ({}, ("none", 30)),
    ({"action": "reconnect", "next_heartbeat_seconds": 15}, ("reconnect", 15)),
    ({"next_heartbeat_seconds": -5}, ("none", -5)),
    ({"next_heartbeat_seconds": -2**63}, ("none", -2**63)),
    ({"next_heartbeat_seconds": 2**63}, ("none", 30)),
    ({"next_heartbeat_seconds": 2.5}, ("none", 30)),
    ({"next_heartbeat_seconds": "15"}, ("none", 30)),
    ({"next_heartbeat_seconds": None}, ("none", 30)),
    ({"action": 5}, ("none", 30)),
    ([], ("none", 30)),
    (None, ("none", 30)),
])
def test_heartbeat_answer(backend, client, answer, result):
    backend.script({f"POST {API}/lease/L1/heartbeat": [{"json": answer}]})
    got = client.heartbeat("L1")
    assert got == result and type(got) is tuple and type(got[1]) is int


@pytest.mark.parametrize("answer", [{"json": {}}, {"json": None}, {"json": {"released": True}}])
def test_release_posts_no_body_and_ignores_the_answer(backend, client, answer):
    backend.script({f"POST {API}/lease/L1/release": [answer]})
    assert client.release("L1") is None
    req = only_request(backend)
    assert (req["method"], req["target"], req["body"]) == ("POST", f"{API}/lease/L1/release", b"")
    # The same headers as every other request, also without a body.
    assert req["header_map"]["content-type"] == "application/json"
    assert req["header_map"]["authorization"] == "Bearer k"


@pytest.mark.parametrize("kwargs, target", [
    ({}, f"{API}/lease"),
    ({"include_expired": False}, f"{API}/lease"),
    ({"client_instance_id": None}, f"{API}/lease"),
    ({"include_expired": True}, f"{API}/lease?include_expired=true"),
    ({"client_instance_id": "c1"}, f"{API}/lease?client_instance_id=c1"),
    ({"client_instance_id": "a b&c=d/\u00e9", "include_expired": True},
     f"{API}/lease?client_instance_id=a+b%26c%3Dd%2F%C3%A9&include_expired=true"),
    ({"client_instance_id": ""}, f"{API}/lease?client_instance_id="),
])
def test_list_leases_query(backend, client, kwargs, target):
    backend.script({f"GET {API}/lease": [{"json": []}]})
    assert client.list_leases(**kwargs) == []
    req = only_request(backend)
    assert (req["method"], req["target"], req["body"]) == ("GET", target, b"")


def test_list_leases_reads_each_entry(backend, client):
    states = ["pending", "released", "expired", "failed", "active", "EXPIRED", None]
    entries = [dict(ITEM, lease_id=f"L{i}", state=s) for i, s in enumerate(states)]
    entries.append(dict(ITEM, lease_id="G", gateway_port=9000, diagnostics_hint="hint", tunnel_token="ignored"))
    del entries[-2]["state"]
    backend.script({f"GET {API}/lease": [{"json": entries}]})
    leases = client.list_leases()
    assert [x.state for x in leases] == ["pending", "released", "expired", "failed", "active", "active", "active",
                                          "active"]
    first = leases[0].to_dict()
    # A list entry carries no local target and no credentials.
    assert first == {
        "lease_id": "L0", "managed_tunnel_id": "mt", "hostname": "lease-1.tunnel.test", "route_prefix": "/s/rt_a",
        "public_url": "https://lease-1.tunnel.test/s/rt_a", "local_host": "127.0.0.1", "local_port": 0,
        "expires_at": "2030-01-01T00:00:00.500Z", "tunnel_token": "", "access_client_id": None,
        "access_client_secret": None, "gateway_port": 8016, "state": "pending", "diagnostics_hint": ""}
    last = leases[-1]
    assert (last.lease_id, last.gateway_port, last.diagnostics_hint, last.tunnel_token) == ("G", 9000, "hint", "")


@pytest.mark.parametrize("suffix, prefix", [
    ("", ""), ("/", ""), ("/api", ""), ("/v1", ""), ("/api/v1", ""), ("/api/v1/", ""), ("//api//v1//", ""),
    # "/v1" is taken off before "/api": this base keeps its "/v1".
    ("/v1/api", "/v1"),
])
def test_base_url_normalisation(backend, suffix, prefix):
    backend.script({f"GET {prefix}{API}/lease": [{"json": []}]})
    m.LeaseClient("k", backend.base_url + suffix).list_leases()
    assert only_request(backend)["target"] == f"{prefix}{API}/lease"


# ---------------------------------------------------------------------------
# The backend URL when none is given


def test_backend_url_from_the_environment(backend, monkeypatch):
    backend.script({f"GET {API}/lease": [{"json": []}], f"GET /prefix{API}/lease": [{"json": []}]})
    # Unset: the resolved backend base, here its override.
    monkeypatch.setenv("ORVAN_BACKEND_URL_OVERRIDE", backend.base_url)
    m.LeaseClient("k").list_leases()
    # Set: taken as it is, ahead of the resolved base.
    monkeypatch.setenv("ORVAN_BACKEND_URL", backend.base_url + "/prefix/api/v1/")
    m.LeaseClient("k").list_leases()
    # A given URL comes first of all.
    monkeypatch.setenv("ORVAN_BACKEND_URL", f"http://127.0.0.1:{free_port()}")
    m.LeaseClient("k", backend_url=backend.base_url).list_leases()
    assert [r["target"] for r in backend.requests()] == [f"{API}/lease", f"/prefix{API}/lease", f"{API}/lease"]


@pytest.mark.parametrize("value", ["", "   "])
def test_empty_backend_url_variable_is_taken_and_fails_each_request(backend, monkeypatch, value):
    monkeypatch.setenv("ORVAN_BACKEND_URL_OVERRIDE", backend.base_url)
    monkeypatch.setenv("ORVAN_BACKEND_URL", value)
    c = m.LeaseClient("k")
    with pytest.raises(ValueError, match="^tunnel API error: "):
        c.list_leases()
    with pytest.raises(ValueError, match="^tunnel API error: "):
        c.release("L1")
    assert backend.requests() == []


# ---------------------------------------------------------------------------
# Failures


def _answer(status, **extra):
    return dict({"status": status}, **extra)


# (method call, route) for each of the four methods.
CALLS = {
    "create_lease": (lambda c: c.create_lease("i", 8000), f"POST {API}/lease"),
    "heartbeat": (lambda c: c.heartbeat("L1"), f"POST {API}/lease/L1/heartbeat"),
    "release": (lambda c: c.release("L1"), f"POST {API}/lease/L1/release"),
    "list_leases": (lambda c: c.list_leases(), f"GET {API}/lease"),
}


@pytest.mark.parametrize("method", list(CALLS))
@pytest.mark.parametrize("answer, message", [
    (_answer(404, body="gone"), "lease error: lease not found"),
    (_answer(409, body="taken"), "tunnel API error: backend error status=409 Conflict body=taken"),
    (_answer(500, json={"detail": "boom"}),
     'tunnel API error: backend error status=500 Internal Server Error body={"detail": "boom"}'),
    (_answer(400, body_b64="/w=="), "tunnel API error: backend error status=400 Bad Request body=\ufffd"),
    (_answer(200, body=""), "tunnel API error: error decoding response body: "),
    (_answer(200, body="not json"), "tunnel API error: error decoding response body: "),
])
def test_status_and_decoding_failures(backend, client, kit, method, answer, message):
    call, route = CALLS[method]
    backend.script({route: [answer]})
    with pytest.raises(Exception) as e:
        call(client)
    # ValueError with the display text even when the kit's tunnel errors
    # could be imported: the class never raises those.
    assert type(e.value) is ValueError
    if message.endswith(": "):
        assert str(e.value).startswith(message)
    else:
        assert str(e.value) == message
    assert len(backend.requests()) == 1


def test_transport_failure(backend):
    c = m.LeaseClient("k", backend_url=f"http://127.0.0.1:{free_port()}", timeout_s=5)
    for call, _ in CALLS.values():
        with pytest.raises(ValueError, match="^tunnel API error: ."):
            call(c)


def test_timeout_ends_a_request(backend):
    backend.script({f"GET {API}/lease": [{"json": [], "delay": 3}]})
    c = m.LeaseClient("k", backend_url=backend.base_url, timeout_s=1)
    with pytest.raises(ValueError, match="^tunnel API error: ."):
        c.list_leases()


@pytest.mark.parametrize("payload, message", [
    ({k: v for k, v in LEASE.items() if k != "tunnel_token"}, "invalid lease payload: missing field `tunnel_token`"),
    (dict(LEASE, lease_id=None), "invalid lease payload: "),
    (dict(LEASE, gateway_port=70000), "invalid lease payload: "),
    (dict(LEASE, gateway_port="8016"), "invalid lease payload: "),
    ([1, 2], "invalid lease payload: "),
    (dict(LEASE, expires_at="2030-01-01T00:00:00"), "invalid expires_at: "),
    (dict(LEASE, expires_at="soon"), "invalid expires_at: "),
])
def test_create_lease_refuses_bad_payloads(backend, client, payload, message):
    backend.script({f"POST {API}/lease": [{"json": payload}]})
    with pytest.raises(ValueError) as e:
        client.create_lease("i", 8000)
    assert str(e.value).startswith("tunnel API error: " + message), str(e.value)


@pytest.mark.parametrize("answer, message", [
    ({"leases": []}, "invalid lease list payload"),
    (None, "invalid lease list payload"),
    ([ITEM, {k: v for k, v in ITEM.items() if k != "hostname"}], "invalid lease list entry: missing field `hostname`"),
    ([ITEM, dict(ITEM, state=3)], "invalid lease list entry: "),
    ([dict(ITEM, expires_at="yesterday"), ITEM], "invalid expires_at: "),
])
def test_list_leases_refuses_bad_answers_whole(backend, client, answer, message):
    backend.script({f"GET {API}/lease": [{"json": answer}]})
    with pytest.raises(ValueError) as e:
        client.list_leases()
    assert str(e.value).startswith("tunnel API error: " + message), str(e.value)


def test_client_stays_usable_after_a_failure(backend, client):
    backend.script({f"POST {API}/lease/L1/heartbeat": [{"status": 503, "body": "later"}, {"json": {"action": "a"}}]})
    with pytest.raises(ValueError):
        client.heartbeat("L1")
    assert client.heartbeat("L1") == ("a", 30)


# ---------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize("make, error, name", [
    (lambda: m.LeaseClient(None), TypeError, "api_key"),
    (lambda: m.LeaseClient("k", backend_url=1), TypeError, "backend_url"),
    (lambda: m.LeaseClient("k", timeout_s=-1), OverflowError, None),
    (lambda: m.LeaseClient("k", timeout_s=1.5), TypeError, "timeout_s"),
])
def test_constructor_arguments(backend, make, error, name):
    with pytest.raises(error) as e:
        make()
    if name:
        assert str(e.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize("call, error, name", [
    (lambda c: c.create_lease(None, 8000), TypeError, "client_instance_id"),
    (lambda c: c.create_lease("i", 70000), OverflowError, None),
    (lambda c: c.create_lease("i", -1), OverflowError, None),
    (lambda c: c.create_lease("i", 8000, local_host=None), TypeError, "local_host"),
    (lambda c: c.create_lease("i", 8000, requested_ttl_seconds=None), TypeError, "requested_ttl_seconds"),
    (lambda c: c.create_lease("i", 8000, requested_ttl_seconds=2**63), OverflowError, None),
    (lambda c: c.create_lease("i", 8000, reuse_connector=None), TypeError, "reuse_connector"),
    (lambda c: c.create_lease("i", 8000, reuse_connector=1), TypeError, "reuse_connector"),
    (lambda c: c.create_lease("i", 8000, app_name=3), TypeError, "app_name"),
    (lambda c: c.heartbeat(None), TypeError, "lease_id"),
    (lambda c: c.heartbeat("L1", gateway_ready=None), TypeError, "gateway_ready"),
    (lambda c: c.heartbeat("L1", last_error=b"x"), TypeError, "last_error"),
    (lambda c: c.release(5), TypeError, "lease_id"),
    (lambda c: c.list_leases(include_expired=None), TypeError, "include_expired"),
    (lambda c: c.list_leases(client_instance_id=1), TypeError, "client_instance_id"),
])
def test_method_arguments_are_checked_before_sending(backend, client, call, error, name):
    with pytest.raises(error) as e:
        call(client)
    if name:
        assert str(e.value).startswith(f"argument '{name}': ")
    assert backend.requests() == []


# ---------------------------------------------------------------------------
# Ids from outside


@pytest.mark.parametrize("lease_id, segment", [
    ("../../../admin", "..%2F..%2F..%2Fadmin"),
    ("a/b", "a%2Fb"),
    ("a?b", "a%3Fb"),
    ("a#b", "a%23b"),
    ("%2e%2e", "%252e%252e"),
    ("a b", "a%20b"),
    ("\u00e9t\u00e9", "%C3%A9t%C3%A9"),
    ("\u79df\u7ea6", "%E7%A7%9F%E7%BA%A6"),
    ("...", "..."),
    ("L-1_x.y~z", "L-1_x.y~z"),
])
def test_lease_ids_stay_one_path_segment(backend, client, lease_id, segment):
    client.heartbeat(lease_id)
    client.release(lease_id)
    assert [r["target"] for r in backend.requests()] == [f"{API}/lease/{segment}/heartbeat",
                                                          f"{API}/lease/{segment}/release"]


@pytest.mark.parametrize("lease_id", ["", ".", ".."])
def test_lease_ids_that_name_no_lease_are_refused(backend, client, lease_id):
    message = f'tunnel config error: invalid lease id "{lease_id}": it names no lease'
    with raises_display(message):
        client.heartbeat(lease_id)
    with raises_display(message):
        client.release(lease_id)
    assert backend.requests() == []


# ---------------------------------------------------------------------------
# Error bodies of any size

BIG = 100 << 20

# Each call runs in a child process, whose peak memory is its own; one
# client serves both of its calls.
BIG_CALLS = """(lambda c: {
    "create_lease": lambda: c.create_lease("i", 8000),
    "heartbeat": lambda: c.heartbeat("L1"),
    "release": lambda: c.release("L1"),
    "list_leases": lambda: c.list_leases(),
    "rotate_tunnel": lambda: m.rotate_tunnel("k", 8000, backend_url=base),
    "create_tunnel": lambda: m.create_tunnel("k", 8000),
})(m.LeaseClient("k", backend_url=base))"""

BIG_ROUTES = {
    "create_lease": (f"POST {API}/lease", "tunnel API error: backend error status=500 Internal Server Error body="),
    "heartbeat": (f"POST {API}/lease/L1/heartbeat",
                  "tunnel API error: backend error status=500 Internal Server Error body="),
    "release": (f"POST {API}/lease/L1/release", "tunnel API error: backend error status=500 Internal Server Error body="),
    "list_leases": (f"GET {API}/lease", "tunnel API error: backend error status=500 Internal Server Error body="),
    "rotate_tunnel": (f"POST {API}/rotate", "tunnel API error: rotate failed: "),
    "create_tunnel": (f"POST /api/v1/tunnels/", "tunnel API error: create failed: "),
}


@pytest.mark.parametrize("which", list(BIG_ROUTES))
def test_huge_error_bodies_give_short_messages(backend, which):
    route, prefix = BIG_ROUTES[which]
    # Two-byte characters and bytes that are no UTF-8, over and over: far
    # more than the message keeps.
    unit = "\u00e9".encode() * 3000 + b"\xff" * 2000 + b"x" * 1024
    backend.script({route: [{"status": 500, "body": "small"},
                            {"status": 500, "body_b64": base64.b64encode(unit).decode(), "repeat": BIG // len(unit)}]})
    out = fail_in_child(BIG_CALLS, backend.base_url, which, ORVAN_BACKEND_URL_OVERRIDE=backend.base_url)
    # The first 4096 characters of the body, invalid bytes replaced.
    assert out["message"] == prefix + "\u00e9" * 3000 + "\ufffd" * 1096
    assert out["growth_kib"] < 40 * 1024, out["growth_kib"]
