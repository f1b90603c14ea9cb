"""The relay agent end to end: orvan_tunnel_start against a scripted relay
(tests/python/support/relay_standin.py) and a local app
(support/scripted_backend.py), each its own process on 127.0.0.1.

What the agent forwards is compared with a direct request to the same app;
the agent's frames are compared byte for byte with Python's own JSON and
base64 writers.
"""

from __future__ import annotations

import base64
import gc
import http.client
import json
import multiprocessing
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import orvan_ai_py as m

sys.path.insert(0, str(Path(__file__).resolve().parent / "support"))
from relay_standin import ACK, RelayStandin  # noqa: E402
from scripted_backend import ScriptedBackend, free_port, write_tls_material  # noqa: E402
from build_hooks import needs_test_hooks  # noqa: E402
from conftest import release_build_only  # noqa: E402
from threads import run_in_threads  # noqa: E402
from waiting import wait_for  # noqa: E402

HOP_BY_HOP = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailers",
              "transfer-encoding", "upgrade"}

# Members of each outbound message, in their wire order.
ORDER = {
    "ATTACH": ["type", "agent_id", "leases", "capabilities"],
    "RESP_HEADERS": ["type", "lease_id", "rid", "status", "headers"],
    "RESP_BODY": ["type", "lease_id", "rid", "chunk_b64", "eof"],
    "RESP_END": ["type", "lease_id", "rid"],
    "RESP_ERROR": ["type", "lease_id", "rid", "code", "message"],
}


# ---------------------------------------------------------------------------
# Fixtures and helpers


@pytest.fixture(scope="module")
def relay_process():
    r = RelayStandin.start()
    yield r
    r.stop()


@pytest.fixture(scope="module")
def app_process():
    a = ScriptedBackend.start()
    yield a
    a.stop()


@pytest.fixture
def home(tmp_path, monkeypatch):
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


@pytest.fixture
def relay(relay_process, home):
    relay_process.reset()
    return relay_process


@pytest.fixture
def app(app_process):
    app_process.reset()
    return app_process


@pytest.fixture
def errors(kit):
    import orvan_ai.core.tunnels.errors as e

    return e


@pytest.fixture
def agents():
    """Starts agents and closes every one of them at the end of the test."""
    started = []

    def start(url, port, token="tok", lease="L1", host="127.0.0.1", **kw):
        a = m.orvan_tunnel_start(url, token, lease, host, port, "https://public.example", "worker", ["k1"], **kw)
        started.append(a)
        return a

    yield start
    for a in started:
        a.close()


def send_request(relay, rid, method="GET", path="/", query=None, headers=None, chunks=(), lease="L1", end=True):
    head = {"type": "REQ_HEADERS", "lease_id": lease, "rid": rid, "method": method, "path": path,
            "headers": headers or []}
    if query is not None:
        head["query"] = query
    actions = [{"json": head}]
    actions += [{"json": {"type": "REQ_BODY", "rid": rid, "chunk_b64": c}} for c in chunks]
    if end:
        actions.append({"json": {"type": "REQ_END", "rid": rid}})
    relay.send(*actions)


def finished(relay, rid, timeout=15.0):
    """The agent's messages for `rid` once it has ended them."""
    done = wait_for(lambda: [x for x in relay.messages(rid=rid) if x["type"] in ("RESP_END", "RESP_ERROR")], timeout)
    assert done, relay.messages(rid=rid)
    return relay.messages(rid=rid)


def answer(messages):
    """(status, [(name, value)], body, pieces) of a completed answer."""
    head = messages[0]
    assert head["type"] == "RESP_HEADERS", messages
    pieces = [base64.b64decode(x["chunk_b64"]) for x in messages if x["type"] == "RESP_BODY"]
    assert messages[-1]["type"] == "RESP_END", messages
    assert [x["type"] for x in messages] == ["RESP_HEADERS"] + ["RESP_BODY"] * len(pieces) + ["RESP_END"]
    return head["status"], [tuple(h) for h in head["headers"]], b"".join(pieces), pieces


def direct(app, method, target, body=None, headers=None):
    """The same request straight to the app: no redirects followed, nothing
    decoded."""
    c = http.client.HTTPConnection("127.0.0.1", app.port, timeout=10)
    c.request(method, target, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, [(k.lower(), v) for k, v in r.getheaders()], data


def comparable(headers):
    varying = {"date", "server"}
    return sorted((k.lower(), v) for k, v in headers if k.lower() not in HOP_BY_HOP | varying)


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


# ---------------------------------------------------------------------------
# Starting, the handshake and ATTACH


def test_handshake_and_attach_frame(relay, app, agents, home):
    agents(relay.url("/agent/v1?region=eu"), app.port, token="tok", max_inflight=7)
    conn = relay.log()[0]
    names = sorted(k.lower() for k, _ in conn["headers"])
    assert names == ["authorization", "connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"]
    headers = {k.lower(): v for k, v in conn["headers"]}
    assert headers["authorization"] == "Bearer tok"
    assert headers["host"] == f"127.0.0.1:{relay.port}"
    assert conn["target"] == "/agent/v1?region=eu"

    text = relay.frames()[0]["data"]
    attach = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in attach] == ORDER["ATTACH"]
    value = json.loads(text)
    assert text == json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    stored = (home / ".orvan" / "client_instance_id").read_text()
    assert value == {"type": "ATTACH", "agent_id": stored,
                     "leases": [{"lease_id": "L1", "local_target": {"host": "127.0.0.1", "port": app.port}}],
                     "capabilities": {"max_body_chunk_bytes": 65536, "max_inflight": 7, "streaming": True,
                                      "supports_cancel": True}}
    assert len(stored) == 23 and stored.startswith("client-")
    # Keep-alive probes watch the connection for a far end gone silent.
    ss = subprocess.run(["ss", "-tnoH", "state", "established", f"( dport = :{relay.port} )"],
                        capture_output=True, text=True)
    if ss.returncode == 0 and ss.stdout.strip():
        assert "keepalive" in ss.stdout


def test_defaults_and_shared_instance_id(relay, app, agents, home):
    (home / ".orvan").mkdir()
    (home / ".orvan" / "client_instance_id").write_text("client-" + "ab" * 16 + "\n")
    agents(relay.url(), app.port, token="")
    agents(relay.url(), app.port, token="")
    log = relay.log()
    assert len(log) == 2  # two agents, two connections
    for conn in log:
        attach = json.loads(conn["frames"][0]["data"])
        assert attach["agent_id"] == "client-" + "ab" * 16
        assert attach["capabilities"]["max_inflight"] == 16
        # An empty token sends the bearer prefix alone (the server trims the
        # trailing space as HTTP allows).
        assert {k.lower(): v for k, v in conn["headers"]}["authorization"].strip() == "Bearer"


ATTACH_FAILURES = [
    ([{"json": {"type": "attach_ack"}}], 'expected ATTACH_ACK, got: "attach_ack"'),
    ([{"json": [1, 2]}], "expected ATTACH_ACK, got: null"),
    ([{"json": {"agent_id": "a"}}], "expected ATTACH_ACK, got: null"),
    ([{"json": {"type": {"x": [1]}}}], 'expected ATTACH_ACK, got: {"x":[1]}'),
    ([{"text": "{oops"}], "bad ATTACH_ACK json: key must be a string at line 1 column 2"),
    ([{"ping": "hi"}], "expected text ATTACH_ACK, got: Ping([104, 105])"),
    ([{"binary_b64": "AAH/"}], "expected text ATTACH_ACK, got: Binary([0, 1, 255])"),
    ([{"close": 1000, "reason": "bye"}],
     'expected text ATTACH_ACK, got: Close(Some(CloseFrame { code: 1000, reason: "bye" }))'),
    ([{"drop": True}], "ws closed before ATTACH_ACK"),
]


@pytest.mark.parametrize("actions,message", ATTACH_FAILURES)
def test_attach_failures(relay, app, errors, actions, message):
    relay.script(on_attach=[actions])
    with pytest.raises(errors.TunnelError) as e:
        m.orvan_tunnel_start(relay.url(), "tok", "L1", "127.0.0.1", app.port, "", "", [])
    assert type(e.value) is errors.TunnelError
    assert str(e.value) == message
    # The connection is dropped and nothing is left running: no new one.
    assert wait_for(lambda: relay.log()[0]["ended"] is not None)
    time.sleep(0.5)
    assert len(relay.log()) == 1


def test_acknowledgement_with_more_members_attaches(relay, app, agents):
    relay.script(on_attach=[[{"json": {"agent_id": "relay-id", "type": "ATTACH_ACK", "extra": [1]}}]])
    agents(relay.url(), app.port)
    send_request(relay, "r1", path="/ok")
    assert finished(relay, "r1")[-1]["type"] == "RESP_END"


def test_refusals_before_and_while_connecting(relay, app, errors):
    closed_port = free_port()
    cases = [
        ("relay.example/agent", "tok", "invalid ws url: relative URL without a base"),
        ("ws://", "tok", "invalid ws url: empty host"),
        ("mailto:relay@example", "tok", "invalid ws url: empty host"),
        (relay.url(), "a\nb", "bad token header: failed to parse header value"),
        (relay.url(), "a\x7fb", "bad token header: failed to parse header value"),
        (f"http://127.0.0.1:{relay.port}/", "tok", "ws connect failed: URL scheme not supported"),
        (f"ws://127.0.0.1:{closed_port}/", "tok", "ws connect failed: Connection refused"),
    ]
    for url, token, message in cases:
        with pytest.raises(errors.TunnelError) as e:
            m.orvan_tunnel_start(url, token, "L1", "127.0.0.1", app.port, "", "", [])
        assert str(e.value) == message, url
    assert relay.log() == []  # none of these reached the relay

    # A token byte from 0x80 up is taken.
    agent = m.orvan_tunnel_start(relay.url(), "t\u00e9", "L1", "127.0.0.1", app.port, "", "", [])
    agent.close()


@needs_test_hooks
def test_reaching_the_relay_is_bounded(relay, app, errors, monkeypatch):
    # Shortened here from 30 s.
    monkeypatch.setenv("ORVAN_TEST_RELAY_CONNECT_MS", "300")
    relay.script(raw="hang")
    started = time.monotonic()
    with pytest.raises(errors.TunnelError, match="^ws connect failed: timed out$"):
        m.orvan_tunnel_start(relay.raw_url(), "tok", "L1", "127.0.0.1", app.port, "", "", [])
    assert time.monotonic() - started < 3


@pytest.mark.parametrize("status,reason", [(401, "Unauthorized"), (503, "Service Unavailable")])
def test_refused_upgrade_keeps_secrets_out(relay, app, errors, capfd, status, reason):
    relay.script(upgrade=[{"status": status, "body": "no"}])
    with pytest.raises(errors.TunnelError) as e:
        m.orvan_tunnel_start(relay.url("/agent?key=QUERYSECRET"), "TOKENSECRET", "L1", "127.0.0.1", app.port,
                             "", "", [])
    assert str(e.value) == f"ws connect failed: HTTP error: {status} {reason}"
    assert "SECRET" not in capfd.readouterr().err


def test_silent_relay_fails_ten_seconds_after_attach(relay, app, errors):
    relay.script(on_attach=[[]])
    started = time.monotonic()
    with pytest.raises(errors.TunnelError, match=r"^ATTACH_ACK timeout \(10s\)$"):
        m.orvan_tunnel_start(relay.url(), "tok", "L1", "127.0.0.1", app.port, "", "", [])
    elapsed = time.monotonic() - started
    assert 10.0 <= elapsed < 12.0


@pytest.fixture(scope="module")
def tls_relay(tmp_path_factory):
    """A wss relay whose certificate comes from a private CA; (relay, CA file)."""
    d = tmp_path_factory.mktemp("tls")
    write_tls_material(d)
    r = RelayStandin.start(certfile=d / "server.pem")
    yield r, d / "ca.pem"
    r.stop()


def test_wss_trusts_only_the_built_in_roots(tls_relay, app, home, errors, monkeypatch):
    relay, ca = tls_relay
    relay.reset()
    # The operating system's store (and its environment overrides) is not
    # consulted: a private CA there changes nothing.
    monkeypatch.setenv("SSL_CERT_FILE", str(ca))
    with pytest.raises(errors.TunnelError, match="^ws connect failed: certificate verify failed"):
        m.orvan_tunnel_start(relay.url(), "tok", "L1", "127.0.0.1", app.port, "", "", [])


@needs_test_hooks
def test_wss_with_a_trusted_ca(tls_relay, app, home, monkeypatch):
    relay, ca = tls_relay
    relay.reset()
    monkeypatch.setenv("ORVAN_TEST_RELAY_CA_FILE", str(ca))
    agent = m.orvan_tunnel_start(relay.url(), "tok", "L1", "127.0.0.1", app.port, "", "", [])
    try:
        send_request(relay, "r1", path="/tls")
        assert answer(finished(relay, "r1"))[0] == 200
    finally:
        agent.close()


# ---------------------------------------------------------------------------
# Forwarding compared with a direct request


FORWARDED = [
    ("GET", "/page", "q=1&r=%20x", {"GET /page": [{"headers": [["X-One", "a"], ["Set-Cookie", "a=1"],
                                                            ["Set-Cookie", "b=2"], ["Keep-Alive", "timeout=5"]],
                                                "body": "abc" * 1000}]}),
    ("HEAD", "/page", None, {"HEAD /page": [{"headers": [["X-Len", "3"]], "body": "abc"}]}),
    ("DELETE", "/gone", None, {"DELETE /gone": [{"status": 204}]}),
    ("GET", "/moved", None, {"GET /moved": [{"status": 302, "headers": [["Location", "/elsewhere"]]}]}),
    ("GET", "/zipped", None, {"GET /zipped": [{"headers": [["Content-Encoding", "gzip"]],
                                               "body_b64": b64(b"\x1f\x8b\x08\x00" + bytes(range(40)))}]}),
    ("GET", "/large", None, {"GET /large": [{"body_b64": b64(bytes(range(256))), "repeat": 4096}]}),
    ("GET", "/bytes", None, {"GET /bytes": [{"headers": [["X-Odd", "caf\u00e9"]], "body_b64": b64(b"\x00\xff\r\n")}]}),
]


@pytest.mark.parametrize("method,path,query,script", FORWARDED, ids=[f[1] for f in FORWARDED])
def test_forwarded_answer_matches_a_direct_request(relay, app, agents, method, path, query, script):
    app.script(script)
    agents(relay.url(), app.port)
    target = path + (f"?{query}" if query else "")
    want_status, want_headers, want_body = direct(app, method, target)
    send_request(relay, "r1", method=method, path=path, query=query)
    status, headers, body, pieces = answer(finished(relay, "r1"))
    assert status == want_status
    assert body == want_body
    # Header values outside visible ASCII are relayed empty.
    want = [(k, v if all(32 <= ord(c) < 127 or c == "\t" for c in v) else "") for k, v in want_headers]
    assert comparable(headers) == comparable(want)
    assert all(k == k.lower() for k, _ in headers)
    assert all(0 < len(p) <= 65536 for p in pieces)
    seen = app.requests()[-1]
    assert seen["target"] == target and seen["method"] == method


def test_what_the_app_receives(relay, app, agents):
    app.script({"POST /echo": [{"echo": True}]})
    agents(relay.url(), app.port, lease="L1")
    headers = [["Connection", "keep-alive, X-Gone"], ["TE", "trailers"], ["Transfer-Encoding", "chunked"],
               ["Host", "public.example"], ["Content-Length", "999"], ["X-Line", "a\nb"], ["X-Keep", "1"],
               ["x-keep", "2"], ["X-Forwarded-Proto", "http"], ["accept-encoding", "gzip"]]
    chunks = [b64(b"first-"), "%%%notbase64", b64(b"third")]
    send_request(relay, "r1", method="POST", path="/echo", query="a=1", headers=headers, chunks=chunks,
                 lease="L-other")
    messages = finished(relay, "r1")
    assert all(x["lease_id"] == "L-other" for x in messages)  # the request's own lease is echoed
    seen = app.requests()[-1]
    names = [k.lower() for k, _ in seen["headers"]]
    assert seen["body"] == b"first-third"  # the undecodable chunk is dropped
    assert seen["header_map"]["content-length"] == str(len(b"first-third"))
    assert seen["header_map"]["host"] == "public.example"
    assert seen["header_map"]["x-forwarded-proto"] == "http"
    assert seen["header_map"]["x-orvantunnel-lease-id"] == "L-other"
    assert seen["header_map"]["x-orvantunnel-request-id"] == "r1"
    assert seen["header_map"]["accept-encoding"] == "gzip"
    assert names.count("x-keep") == 1 and names.count("content-length") == 1
    assert not {"connection", "te", "transfer-encoding", "x-line"} & set(names)

    # Defaults: GET of "/", https as the forwarded protocol.
    relay.send({"json": {"type": "REQ_HEADERS", "lease_id": "L1", "rid": "r2"}}, {"json": {"type": "REQ_END", "rid": "r2"}})
    finished(relay, "r2")
    seen = app.requests()[-1]
    assert (seen["method"], seen["target"], seen["header_map"]["x-forwarded-proto"]) == ("GET", "/", "https")


def test_streamed_chunks_keep_their_order_and_frames_are_exact(relay, app, agents):
    pieces = [b"one", b"\x00\x01two", "dr\u00e9i".encode(), b"x" * 70000]
    app.script({"GET /stream": [{"chunks": [{"b64": b64(p), "delay": 0.15} for p in pieces]}]})
    agents(relay.url(), app.port)
    rid = 'r"\u00e9\n\\'
    send_request(relay, rid, path="/stream")
    status, _, body, got = answer(finished(relay, rid))
    assert status == 200 and body == b"".join(pieces)
    # Each piece the app flushed arrives on its own; the one above 64 KiB in
    # frames of at most 64 KiB.
    assert got[:3] == pieces[:3] and b"".join(got[3:]) == pieces[3]
    assert all(len(p) <= 65536 for p in got)
    for frame in relay.frames():
        text = frame["data"]
        value = json.loads(text)
        assert text == json.dumps(value, separators=(",", ":"), ensure_ascii=False)
        assert [k for k, _ in json.loads(text, object_pairs_hook=lambda p: p)] == ORDER[value["type"]]
        if value["type"] == "RESP_BODY":
            assert value["chunk_b64"] == b64(base64.b64decode(value["chunk_b64"])) and value["eof"] is False


def test_header_names_that_are_no_token_are_dropped(relay, app, agents):
    # Sent as raw bytes: a name with a byte 0xFF is not UTF-8, and could not
    # go into a text frame; such a head once went missing and the relay got
    # a body and an end without any status.
    odd = ["\xff", "X-\xffBad", "caf\xe9", "caf\u00c3\u00a9", "X(y)", "a/b"]
    raw = ("HTTP/1.1 201 Created\r\nX-Good: 1\r\n" + "".join(f"{n}: v\r\n" for n in odd)
           + "Set-Cookie: a=1\r\nContent-Length: 2\r\n\r\nok")
    app.script({"GET /odd": [{"raw": raw}]})
    agents(relay.url(), app.port)
    send_request(relay, "r1", path="/odd")
    status, headers, body, _ = answer(finished(relay, "r1"))
    assert (status, body) == (201, b"ok")
    assert headers == [("x-good", "1"), ("set-cookie", "a=1"), ("content-length", "2")]


def test_local_failures(relay, app, agents):
    app.script({"GET /cut": [{"body": "x" * 5000, "cut_after": 100}]})
    agents(relay.url(), app.port)
    send_request(relay, "cut", path="/cut")
    cut = finished(relay, "cut")
    assert cut[0]["type"] == "RESP_HEADERS" and cut[-1]["type"] == "RESP_ERROR"
    assert cut[-1]["code"] == "LOCAL_BAD_RESPONSE" and not [x for x in cut if x["type"] == "RESP_END"]

    for rid, path in [("rel", "relative"), ("frag", "/a#b"), ("space", "/a b"), ("ctl", "/a\u0001")]:
        send_request(relay, rid, path=path)
        (only,) = finished(relay, rid)
        assert (only["type"], only["code"]) == ("RESP_ERROR", "LOCAL_CONNECT_FAILED"), path
    # A path that looks like an authority still goes to the configured app.
    send_request(relay, "auth", path="//evil.example/x")
    finished(relay, "auth")
    # (http.server folds the leading slashes of what it got.)
    assert app.requests()[-1]["target"] == "/evil.example/x"
    assert len(app.requests()) == 2

    closed_port = free_port()
    for host, port in [("127.0.0.1", closed_port), ("::1", app.port)]:
        relay.reset()
        agent = m.orvan_tunnel_start(relay.url(), "tok", "L1", host, port, "", "", [])
        try:
            send_request(relay, "r", path="/")
            (only,) = finished(relay, "r")
            assert (only["type"], only["code"]) == ("RESP_ERROR", "LOCAL_CONNECT_FAILED")
            assert only["message"]
        finally:
            agent.close()


@needs_test_hooks
def test_request_body_is_capped(relay, app, agents, monkeypatch):
    monkeypatch.setenv("ORVAN_TEST_RELAY_MAX_BODY", "10")
    agents(relay.url(), app.port)
    send_request(relay, "big", method="POST", path="/x", chunks=[b64(b"123456"), b64(b"7890"), b64(b"!")])
    (only,) = finished(relay, "big")
    assert (only["type"], only["code"], only["message"]) == ("RESP_ERROR", "LOCAL_CONNECT_FAILED",
                                                              "request body exceeds 10 bytes")
    send_request(relay, "fits", method="POST", path="/x", chunks=[b64(b"123456"), b64(b"7890")])
    assert finished(relay, "fits")[-1]["type"] == "RESP_END"
    assert app.requests()[-1]["body"] == b"1234567890"


@pytest.mark.parametrize("value_bytes, refused", [
    # One pair counts as "name: value" and a line end: 6 + 2 + 65526 + 2.
    (65526, False),
    (65527, True),
])
def test_header_lists_are_bounded(relay, app, agents, value_bytes, refused):
    agents(relay.url(), app.port)
    before = len(app.requests())
    send_request(relay, "r", method="POST", headers=[["x-long", "v" * value_bytes]], chunks=[b64(b"abc")])
    messages = finished(relay, "r")
    if not refused:
        assert messages[0]["type"] == "RESP_HEADERS"
        return
    time.sleep(0.3)  # the request's later frames bring nothing more
    (only,) = relay.messages(rid="r")
    assert (only["type"], only["code"], only["message"]) == ("RESP_ERROR", "LOCAL_CONNECT_FAILED",
                                                              "request headers exceed 65536 bytes")
    # Many short pairs count the same way.
    send_request(relay, "many", headers=[[f"x-{i:04}", "v" * 60] for i in range(1000)])
    assert [x["message"] for x in finished(relay, "many")] == ["request headers exceed 65536 bytes"]
    assert len(app.requests()) == before


def test_requests_left_unended_are_bounded(relay, app, agents):
    # One request in flight: four may be announced and not yet ended.
    agents(relay.url(), app.port, max_inflight=1)
    for i in range(4):
        send_request(relay, f"a{i}", path=f"/a{i}", end=False)
    send_request(relay, "over", method="POST", chunks=[b64(b"x")])
    (only,) = finished(relay, "over")
    assert (only["type"], only["code"], only["message"]) == ("RESP_ERROR", "LOCAL_CONNECT_FAILED",
                                                              "more than 4 requests being assembled at once")
    # Announcing an id again replaces its request and takes no more room.
    send_request(relay, "a0", path="/again", end=False)
    relay.send({"json": {"type": "REQ_END", "rid": "a0"}})
    assert finished(relay, "a0")[-1]["type"] == "RESP_END"
    # Room again for one.
    send_request(relay, "next", path="/next")
    assert finished(relay, "next")[-1]["type"] == "RESP_END"
    relay.send(*[{"json": {"type": "REQ_END", "rid": f"a{i}"}} for i in (1, 2, 3)])
    for i in (1, 2, 3):
        assert finished(relay, f"a{i}")[-1]["type"] == "RESP_END"
    assert len(relay.messages(rid="over")) == 1
    assert sorted(r["path"] for r in app.requests()) == ["/a1", "/a2", "/a3", "/again", "/next"]


MEMORY_CHILD = """
import sys
import orvan_ai_py as m

def kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])

agent = m.orvan_tunnel_start(sys.argv[1], "tok", "L1", "127.0.0.1", int(sys.argv[2]), "", "", [])
print(kib("VmRSS:"), flush=True)
sys.stdin.readline()
print(kib("VmHWM:"), flush=True)
agent.close()
"""


def _pairs():
    return ",".join(f'["x-{i:x}",""]' for i in range(1_000_000))


def _empties():
    return ",".join(["[]"] * 4_000_000)


HUGE_FRAMES = {
    # A header list of a million pairs: refused past the head bound.
    "headers": (lambda rid, pairs: f'{{"type":"REQ_HEADERS","lease_id":"L1","rid":"{rid}","headers":[{pairs}]}}',
                _pairs, ["request headers exceed 65536 bytes"] * 3),
    # Millions of arrays where a text belongs, or as the frame itself: bad
    # frames, refused by their kind.
    "path": (lambda rid, empties: f'{{"type":"REQ_HEADERS","lease_id":"L1","rid":"{rid}","path":[{empties}]}}',
             _empties, []),
    "frame": (lambda rid, empties: f'[{empties}]', _empties, []),
}


@release_build_only
@pytest.mark.parametrize("shape", sorted(HUGE_FRAMES))
def test_a_huge_frame_costs_little(relay, app, home, shape):
    # Each frame is some 12-14 MB, within what the agent reads as one
    # message; read whole into a JSON value, or kept as its request's
    # headers, one cost hundreds of megabytes. The agent runs in a child
    # process whose memory is measured alone.
    frame, filling, messages = HUGE_FRAMES[shape]
    filled = filling()
    child = subprocess.Popen([sys.executable, "-c", MEMORY_CHILD, relay.url(), str(app.port)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, HOME=str(home)))
    try:
        base = int(child.stdout.readline())
        rids = ["m0", "m1", "m2"]
        for rid in rids:
            relay.send({"text": frame(rid, filled)})
        # Frames are dispatched in order: once a small request sent after
        # them is answered, they have all been read.
        send_request(relay, "after", path="/after")
        assert wait_for(lambda: [x for x in relay.messages(rid="after") if x["type"] == "RESP_END"], 120, 0.5)
        child.stdin.write("\n")
        child.stdin.flush()
        peak = int(child.stdout.readline())
    finally:
        child.stdin.close()
        child.wait(timeout=60)
    assert (peak - base) < 200 * 1024, (base, peak)
    assert [x["message"] for r in rids for x in relay.messages(rid=r)] == messages


# ---------------------------------------------------------------------------
# Dispatch: CANCEL, request ids, the in-flight limit, odd frames


def slow_stream(n=12, delay=0.25, text="s"):
    return [{"chunks": [{"text": f"{text}{i};", "delay": delay} for i in range(n)]}]


def test_cancel(relay, app, agents):
    app.script({"GET /slow": slow_stream()})
    agents(relay.url(), app.port)
    send_request(relay, "r1", path="/slow")
    assert wait_for(lambda: [x for x in relay.messages(rid="r1") if x["type"] == "RESP_BODY"])
    relay.send({"json": {"type": "CANCEL", "rid": "r1"}})
    time.sleep(0.3)
    count = len(relay.messages(rid="r1"))
    time.sleep(1.0)
    assert len(relay.messages(rid="r1")) == count  # nothing more for a cancelled request
    assert all(x["type"] != "RESP_END" for x in relay.messages(rid="r1"))

    # Cancelled while assembling: the request never reaches the app; later
    # parts of it are ignored.
    before = len(app.requests())
    send_request(relay, "r2", method="POST", path="/never", end=False)
    relay.send({"json": {"type": "CANCEL", "rid": "r2"}}, {"json": {"type": "REQ_BODY", "rid": "r2", "chunk_b64": "QQ=="}},
               {"json": {"type": "REQ_END", "rid": "r2"}}, {"json": {"type": "REQ_END", "rid": "nobody"}},
               {"json": {"type": "CANCEL", "rid": "nobody"}})
    send_request(relay, "r3", path="/after")
    finished(relay, "r3")
    assert [r["path"] for r in app.requests()[before:]] == ["/after"]
    assert relay.messages(rid="r2") == []
    relay.send({"json": {"type": "CANCEL", "rid": "r3"}})  # after the answer: no effect
    time.sleep(0.2)
    assert relay.messages(rid="r3")[-1]["type"] == "RESP_END"


def test_cancelled_streams_never_tear_a_frame(relay, app, agents):
    # Large pieces with no pause: frames of 64 KiB are being written when
    # the cancellations arrive. A frame cut short would end the connection
    # (the relay's WebSocket library refuses it), and the last request
    # would not be answered on this one.
    big = bytes(range(256)) * 1024
    app.script({"GET /big": [{"chunks": [{"b64": b64(big)} for _ in range(8)]}]})
    agents(relay.url(), app.port)
    for i in range(6):
        send_request(relay, f"c{i}", path="/big")
        wait_for(lambda i=i: [x for x in relay.messages(rid=f"c{i}") if x["type"] == "RESP_BODY"])
        relay.send({"json": {"type": "CANCEL", "rid": f"c{i}"}})
    send_request(relay, "last", path="/big")
    status, _, body, _ = answer(finished(relay, "last", timeout=30))
    assert status == 200 and body == big * 8
    assert len(relay.log()) == 1 and relay.log()[0]["ended"] is None


def test_a_reused_request_id_replaces_the_running_request(relay, app, agents):
    app.script({"GET /slow": slow_stream(text="old"), "GET /fast": [{"body": "new"}]})
    agents(relay.url(), app.port)
    send_request(relay, "dup", path="/slow")
    assert wait_for(lambda: [x for x in relay.messages(rid="dup") if x["type"] == "RESP_BODY"])
    send_request(relay, "dup", path="/fast")
    assert wait_for(lambda: [x for x in relay.messages(rid="dup") if x["type"] == "RESP_END"])
    time.sleep(1.0)
    messages = relay.messages(rid="dup")
    heads = [i for i, x in enumerate(messages) if x["type"] == "RESP_HEADERS"]
    assert len(heads) == 2
    second = messages[heads[1]:]
    assert answer(second)[2] == b"new"  # nothing of the first request after the second began
    assert all(base64.b64decode(x["chunk_b64"]).startswith(b"old") for x in messages[:heads[1]] if x["type"] == "RESP_BODY")


@pytest.mark.parametrize("limit,together", [(2, 2), (0, 5)])
def test_in_flight_limit(relay, app, agents, limit, together):
    app.script({"GET /wait": [{"delay": 0.8, "body": "done"}]})
    agents(relay.url(), app.port, max_inflight=limit)
    for i in range(5):
        send_request(relay, f"r{i}", path="/wait")
    for i in range(5):
        finished(relay, f"r{i}")
    arrivals = sorted(r["t"] for r in app.requests())
    first_wave = [t for t in arrivals if t - arrivals[0] < 0.5]
    assert len(first_wave) == together


def test_answers_written_together_stay_whole_and_in_order(relay, app, agents):
    # Answers that meet in the sink go to the relay as one transmission of
    # several frames: each frame still arrives whole, each request's
    # messages in their order, none lost, on the one connection.
    agents(relay.url(), app.port)
    relay.send(*[action for i in range(40) for action in (
        {"json": {"type": "REQ_HEADERS", "lease_id": "L1", "rid": f"b{i}", "path": "/burst", "query": f"i={i}"}},
        {"json": {"type": "REQ_END", "rid": f"b{i}"}})])
    for i in range(40):
        status, _, body, _ = answer(finished(relay, f"b{i}"))
        assert status == 200 and json.loads(body)["query"] == f"i={i}"
    assert len(relay.log()) == 1 and relay.log()[0]["ended"] is None


def test_odd_frames_leave_the_connection_up(relay, app, agents, capfd):
    agents(relay.url(), app.port)
    capfd.readouterr()
    relay.send({"text": "not json"}, {"binary_b64": "AAE="}, {"json": ACK["json"]},
               {"json": {"type": "REQ_END", "rid": 5}}, {"ping": "are you there"})
    send_request(relay, "r1", path="/still")
    assert finished(relay, "r1")[-1]["type"] == "RESP_END"
    err = capfd.readouterr().err.splitlines()
    assert err == ["[OrvanTunnel] bad frame: expected ident at line 1 column 2",
                   "[OrvanTunnel] bad frame: invalid type: integer `5`, expected a string at line 1 column 26"]
    pongs = [f for f in relay.log()[-1]["frames"] if f["kind"] == "pong"]
    assert [base64.b64decode(f["data"]) for f in pongs] == [b"are you there"]


# ---------------------------------------------------------------------------
# Reconnecting


def test_reconnects_with_backoff(relay, app, agents, capfd):
    fail = {"status": 503}
    relay.script(upgrade=[{"status": 101}, fail, fail, fail, fail, {"status": 101}])
    agents(relay.url(), app.port, token="TOKENSECRET")
    capfd.readouterr()
    relay.send({"drop": True})
    assert wait_for(lambda: len(relay.log()) == 6 and relay.log()[5]["frames"], timeout=15)
    log = relay.log()
    dropped = log[0]["ended"]
    gaps = [log[1]["t"] - dropped] + [log[i + 1]["t"] - log[i]["t"] for i in range(1, 5)]
    for gap, want in zip(gaps, [0.25, 0.25, 0.5, 1.0, 2.0]):
        assert want - 0.02 <= gap < want + 0.4, gaps
    send_request(relay, "r1", path="/again")
    assert finished(relay, "r1")[-1]["type"] == "RESP_END"
    err = capfd.readouterr().err.splitlines()
    assert err == ["[OrvanTunnel] ws disconnected; reconnecting"] + [
        "[OrvanTunnel] ws reconnect failed: websocket error: ws connect failed: HTTP error: 503 Service Unavailable"] * 4
    assert "SECRET" not in "".join(err)

    # A close from the relay: no error line, one disconnect line, a new
    # connection after 250 ms.
    relay.send({"close": 1001, "reason": "moving"})
    assert wait_for(lambda: len(relay.log()) == 7 and relay.log()[6]["frames"])
    assert 0.23 <= relay.log()[6]["t"] - relay.log()[5]["ended"] < 0.7
    assert capfd.readouterr().err.splitlines() == ["[OrvanTunnel] ws disconnected; reconnecting"]


# ---------------------------------------------------------------------------
# The Python class


def test_stop_and_close(relay, app, agents, capfd):
    agent = agents(relay.url(), app.port)
    assert m.OrvanTunnelAgent.stop.__doc__ == "Non-async stop \u2014 safe to call from Python sync code."
    assert m.OrvanTunnelAgent.close.__doc__ == "Blocking close: signal cancel and wait for the agent task to exit."
    assert m.OrvanTunnelAgent.stop.__text_signature__ == "($self)"
    assert m.OrvanTunnelAgent.__doc__ in (None, "")
    with pytest.raises(TypeError):
        m.OrvanTunnelAgent()
    app.script({"GET /slow": slow_stream(n=40, delay=0.1)})
    send_request(relay, "r1", path="/slow")
    assert wait_for(lambda: relay.messages(rid="r1"))
    capfd.readouterr()
    started = time.monotonic()
    assert agent.stop() is None and agent.stop() is None
    assert time.monotonic() - started < 0.1
    assert agent.close() is None
    # Closed with a close frame; the forwarding task was aborted with it. The
    # relay process notes the end of the connection on its own time.
    assert wait_for(lambda: relay.log()[0]["ended"] is not None)
    assert relay.log()[0]["close_code"] == 1000
    count = len(relay.messages(rid="r1"))
    assert relay.messages(rid="r1")[-1]["type"] != "RESP_END"
    started = time.monotonic()
    assert agent.close() is None and agent.stop() is None
    assert time.monotonic() - started < 0.1
    time.sleep(0.5)
    assert len(relay.log()) == 1 and len(relay.messages(rid="r1")) == count
    assert capfd.readouterr().err == ""  # no "disconnected" line when stopped


@needs_test_hooks
def test_close_is_bounded_when_the_relay_ignores_it(relay, app, monkeypatch):
    monkeypatch.setenv("ORVAN_TEST_RELAY_CLOSE_MS", "400")
    relay.script(raw="deaf")
    agent = m.orvan_tunnel_start(relay.raw_url(), "tok", "L1", "127.0.0.1", app.port, "", "", [])
    started = time.monotonic()
    agent.close()
    assert 0.3 < time.monotonic() - started < 3
    assert wait_for(lambda: relay.log()[0]["ended"] is not None)


def test_arguments(relay, app, errors, no_kit):
    start = m.orvan_tunnel_start
    args = [relay.url(), "tok", "L1", "127.0.0.1", app.port, "", "", []]
    with pytest.raises(TypeError, match="container_keys"):
        start(*args[:7], "k1")
    with pytest.raises(TypeError, match="container_keys"):
        start(*args[:7], ["k", 1])
    with pytest.raises(TypeError, match="ws_url"):
        start(None, *args[1:])
    with pytest.raises(OverflowError):
        start(*args, max_inflight=-1)
    with pytest.raises(OverflowError):
        start(*args[:4], 70000, *args[5:])
    with pytest.raises(TypeError, match="max_inflight"):
        start(*args, max_inflight=None)
    # Without the kit's exception module: ValueError with the display text.
    with pytest.raises(ValueError, match="^websocket error: invalid ws url: empty host$"):
        start("ws://", *args[1:])
    assert relay.log() == []
    agent = start(ws_url=relay.url(), agent_token="t", lease_id="L", local_host="127.0.0.1", local_port=0,
                  public_url="", worker_token="", container_keys=(), max_inflight=0)
    agent.close()


def test_threads_and_a_released_object(relay, app, agents):
    made = run_in_threads([lambda: agents(relay.url(), app.port)])[0]
    send_request(relay, "r1", path="/t")
    finished(relay, "r1")
    run_in_threads([made.stop])
    assert run_in_threads([made.close]) == [None]
    # The relay notes the end when it reads the close, in its own process.
    assert wait_for(lambda: relay.log()[0]["ended"] is not None)

    # An object released without stop leaves its agent running (in a
    # process of its own, which ends it).
    code = ("import gc, sys, orvan_ai_py as m\n"
            f"a = m.orvan_tunnel_start({relay.url()!r}, 't', 'L1', '127.0.0.1', {app.port}, '', '', [])\n"
            "del a\ngc.collect()\nprint('released', flush=True)\nsys.stdin.read()\n")
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "released"
        send_request(relay, "r2", path="/still-served")
        assert finished(relay, "r2")[-1]["type"] == "RESP_END"
        assert relay.log()[-1]["ended"] is None
    finally:
        child.stdin.close()
        child.wait(10)


def _child_stops(agent, q):
    try:
        q.put((agent.stop(), agent.close()))
    except BaseException as e:  # noqa: BLE001 - reported to the parent
        q.put(repr(e))


def test_forked_child_neither_drives_nor_stops_the_agent(relay, app, agents):
    agent = agents(relay.url(), app.port)
    ctx = multiprocessing.get_context("fork")
    q = ctx.Queue()
    child = ctx.Process(target=_child_stops, args=(agent, q))
    child.start()
    assert q.get(timeout=20) == (None, None)
    child.join(10)
    assert child.exitcode == 0
    send_request(relay, "r1", path="/parent")
    assert finished(relay, "r1")[-1]["type"] == "RESP_END"
    assert relay.log()[0]["ended"] is None


def test_signal_interrupts_the_attach(relay, app):
    relay.script(on_attach=[[]])
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.4; kill -INT {os.getpid()}"])
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        m.orvan_tunnel_start(relay.url(), "tok", "L1", "127.0.0.1", app.port, "", "", [])
    killer.wait()
    assert time.monotonic() - started < 2.0
    assert wait_for(lambda: relay.log()[0]["ended"] is not None)
    time.sleep(0.5)
    assert len(relay.log()) == 1
    # The next start works as ever.
    relay.script()
    agent = m.orvan_tunnel_start(relay.url(), "tok", "L1", "127.0.0.1", app.port, "", "", [])
    send_request(relay, "r1", path="/after-signal")
    assert finished(relay, "r1")[-1]["type"] == "RESP_END"
    agent.close()
