"""What the backend and task-app clients make of an error answer, against the
stand-in backend on 127.0.0.1: the URL an error shows carries no user
information, an error body of any size costs only the start the error
quotes while the status is kept, and text the server sent reaches a message
with its control characters escaped.
"""

from __future__ import annotations

import base64
import sys
from pathlib import Path

import pytest

import orvan_ai_py as m

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import release_build_only  # noqa: E402
from support.failing_child import fail_in_child  # noqa: E402
from support.scripted_backend import free_port  # noqa: E402

JOB = "/api/v1/offline/jobs/j1"
DEPLOYMENT = "/api/container/deployments/d1/status"
UPLOAD_URL = "/v1/traces/upload-url"


@pytest.fixture
def backend(standin, monkeypatch):
    for name in ("ORVAN_X402_PRIVATE_KEY", "ORVAN_X402_EVM_PRIVATE_KEY", "X402_PRIVATE_KEY", "ORVAN_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    # create_tunnel asks the backend the environment names.
    monkeypatch.setenv("ORVAN_BACKEND_URL_OVERRIDE", standin.base_url)
    return standin


def raised(call, *args) -> BaseException:
    with pytest.raises(Exception) as e:
        call(*args)
    return e.value


# ---------------------------------------------------------------------------
# URLs with user information

# Each client call: the route it asks, the call given a base URL, and the
# URL (after the host) that its error shows; a query stays where one is
# shown.
URL_CLIENTS = {
    "HttpClient.get_json": ("GET /x", lambda b: m.HttpClient(b, "k").get_json("/x", {"q": "1"}), "/x"),
    "HttpClient.post_json": ("POST /x", lambda b: m.HttpClient(b, "k").post_json("/x", {"a": 1}), "/x"),
    "HttpClient.delete": ("DELETE /x", lambda b: m.HttpClient(b, "k").delete("/x"), "/x"),
    "HttpClient.post_multipart": ("POST /x", lambda b: m.HttpClient(b, "k").post_multipart("/x", {"a": "b"}), "/x"),
    "OrvanClient": (f"GET {JOB}", lambda b: m.OrvanClient("k", b).get_job_status("j1"), JOB),
    "poll_events": (f"GET {JOB}/events", lambda b: m.poll_events("eval", "j1", b, "k", since_seq=3), f"{JOB}/events"),
    "stream_sse_events": ("GET /sse", lambda b: m.stream_sse_events(b + "/sse?since=3"), "/sse?since=3"),
    "ContainerClient": ("GET /task_info", lambda b: m.ContainerClient(b).task_info([1]), "/task_info?seed=1"),
    "deployment": (f"GET {DEPLOYMENT}", lambda b: m.container_get_deployment_status("d1", b, "k"), DEPLOYMENT),
    "TraceUploadClient": (f"POST {UPLOAD_URL}", lambda b: m.TraceUploadClient(b, "k").create_upload_url(), UPLOAD_URL),
}


def everything_shown(e: BaseException) -> str:
    """The exception's text, its arguments and the attributes of an HTTPError."""
    parts = [str(e), repr(e.args)]
    parts += [str(getattr(e, name, "")) for name in ("url", "message", "body_snippet")]
    return "\n".join(parts)


@pytest.mark.parametrize("name, status", [(name, 500) for name in URL_CLIENTS] + [("OrvanClient", 404)])
def test_error_urls_carry_no_user_information(backend, kit, name, status):
    route, call, shown = URL_CLIENTS[name]
    backend.script({route: [{"status": status, "body": "refused"}]})
    e = raised(call, backend.base_url.replace("://", "://user:s3cret@"))
    text = everything_shown(e)
    assert "s3cret" not in text and "user" not in text, text
    assert backend.base_url + shown in text, text
    assert str(status) in str(e)


# The host an error names is the one the request went to: for http a
# backslash ends the authority, so what follows it, "@" included, is path.
@pytest.mark.parametrize("given, shown", [
    ("http://{}\\@localhost", "http://{}\\@localhost"),
    ("http:\\\\{}\\@localhost", "http:\\\\{}\\@localhost"),
    ("http://user:s3cret@{}\\@localhost", "http://{}\\@localhost"),
])
def test_error_urls_name_the_host_the_request_went_to(backend, given, shown):
    host = backend.base_url.removeprefix("http://")
    backend.script({f"GET /@localhost{JOB}": [{"status": 404, "body": "nope"}]})
    e = raised(m.OrvanClient("k", given.format(host)).get_job_status, "j1")
    assert str(e) == f"HTTP 404 for {shown.format(host)}{JOB}: request_failed | body[0:200]=nope"


def test_transport_failures_and_timeouts_carry_no_user_information(backend, kit):
    refused = f"http://user:s3cret@127.0.0.1:{free_port()}"
    for call in (lambda: m.HttpClient(refused, "k").get_json("/x"),
                 lambda: m.stream_sse_events(refused + "/sse"),
                 lambda: m.ContainerClient(refused).get("/x")):
        text = everything_shown(raised(call))
        assert "s3cret" not in text and "user" not in text, text
    e = raised(m.ContainerClient(backend.base_url.replace("://", "://user:s3cret@")).wait_for_healthy, 0, 1)
    assert str(e) == f"timeout: Container at {backend.base_url} did not become healthy within 0 seconds"


# ---------------------------------------------------------------------------
# Error bodies of any size

# Each call runs in a child process, whose peak memory is its own.
SIZE_CALLS = """{
    "HttpClient.get_json": lambda: m.HttpClient(base, "k").get_json("/x"),
    "HttpClient.post_json": lambda: m.HttpClient(base, "k").post_json("/x", {"a": 1}),
    "HttpClient.delete": lambda: m.HttpClient(base, "k").delete("/x"),
    "HttpClient.post_multipart": lambda: m.HttpClient(base, "k").post_multipart("/x", {"a": "b"}),
    "OrvanClient": lambda: m.OrvanClient("k", base).get_job_status("j1"),
    "poll_events": lambda: m.poll_events("eval", "j1", base, "k"),
    "ContainerClient": lambda: m.ContainerClient(base).get("/x"),
    "TraceUploadClient": lambda: m.TraceUploadClient(base, "k").create_upload_url(),
    "deployment": lambda: m.container_get_deployment_status("d1", base, "k"),
}"""

SIZE_ROUTES = {
    "HttpClient.get_json": ("GET /x", "/x"),
    "HttpClient.post_json": ("POST /x", "/x"),
    "HttpClient.delete": ("DELETE /x", "/x"),
    "HttpClient.post_multipart": ("POST /x", "/x"),
    "OrvanClient": (f"GET {JOB}", JOB),
    "poll_events": (f"GET {JOB}/events", f"{JOB}/events"),
    "ContainerClient": ("GET /x", "/x"),
    "TraceUploadClient": (f"POST {UPLOAD_URL}", UPLOAD_URL),
    "deployment": (f"GET {DEPLOYMENT}", DEPLOYMENT),
}


@release_build_only
@pytest.mark.parametrize("which, status", [(w, 500) for w in SIZE_ROUTES] + [("OrvanClient", 404)])
def test_huge_error_bodies_keep_the_status_and_cost_only_their_start(backend, which, status):
    route, path = SIZE_ROUTES[which]
    # About 100 MB of two-byte characters and bytes that are no UTF-8: far
    # past the bound of a whole answer, let alone what an error shows.
    unit = "\u00e9".encode() * 3000 + b"\xff" * 2000 + b"x" * 1024
    backend.script({route: [{"status": status, "body": "small"},
                            {"status": status, "body_b64": base64.b64encode(unit).decode(),
                             "repeat": (100 << 20) // len(unit)}]})
    out = fail_in_child(SIZE_CALLS, backend.base_url, which)
    assert out["message"] == f"HTTP {status} for {backend.base_url}{path}: request_failed | body[0:200]=" + "\u00e9" * 200
    assert out["growth_kib"] < 40 * 1024, out["growth_kib"]


# ---------------------------------------------------------------------------
# Control characters from the server

ANYWHERE = "\u043f\u0440\u0438\u0432\u0435\u0442 \u65e5\u672c \U0001f389"  # привет 日本 🎉

HOSTILE = [
    ("\x1b[2J", "\\u{1b}[2J"),
    ("\x07", "\\u{7}"),
    ("\x00", "\\0"),
    ("a\r\nb", "a\\r\\nb"),
    ("\x9b2J\x7f", "\\u{9b}2J\\u{7f}"),
]

# Each call: the route it asks, the status of the answer, the call given the
# backend's base URL.
TEXT_CLIENTS = {
    "HttpClient.get_json": ("GET /x", 200, lambda b: m.HttpClient(b, "k").get_json("/x")),
    "OrvanClient": (f"GET {JOB}", 500, lambda b: m.OrvanClient("k", b).get_job_status("j1")),
    "OrvanClient.429": (f"GET {JOB}", 429, lambda b: m.OrvanClient("k", b).get_job_status("j1")),
    "ContainerClient": ("GET /x", 502, lambda b: m.ContainerClient(b).get("/x")),
    "mint_demo_key": ("POST /api/demo/keys", 500, lambda b: m.mint_demo_key(b)),
    "init_device_auth": ("POST /api/auth/device/init", 503, lambda b: m.init_device_auth(b)),
    "TraceUploadClient.create_upload_url": (f"POST {UPLOAD_URL}", 500,
                                            lambda b: m.TraceUploadClient(b, "k").create_upload_url()),
    "rotate_tunnel": ("POST /api/v1/tunnels/rotate", 500, lambda b: m.rotate_tunnel("k", 8000, b)),
    "create_tunnel": ("POST /api/v1/tunnels/", 500, lambda b: m.create_tunnel("k", 8000)),
    "LeaseClient": ("POST /api/v1/tunnels/lease", 500, lambda b: m.LeaseClient("k", b).create_lease("i", 8000)),
}


@pytest.mark.parametrize("sent, shown", HOSTILE, ids=["esc", "bel", "nul", "crlf", "c1-del"])
@pytest.mark.parametrize("name", list(TEXT_CLIENTS))
def test_server_text_in_messages_is_escaped(backend, no_kit, name, sent, shown):
    route, status, call = TEXT_CLIENTS[name]
    body = f"{sent} {ANYWHERE}"
    backend.script({route: [{"status": status, "body_b64": base64.b64encode(body.encode()).decode()}]})
    text = str(raised(call, backend.base_url))
    assert not [c for c in text if ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0], repr(text)
    assert f"{shown} {ANYWHERE}" in text, text


def test_error_data_keeps_what_the_server_sent(backend, kit):
    # The body handed to the kit's HTTPError is data, as the server sent it;
    # only texts shown as messages are escaped (the usage message is one).
    body = "\x1b[2J\r\nno"
    backend.script({"GET /x": [{"status": 500, "body": body}],
                    f"GET {DEPLOYMENT}": [{"status": 429, "json": {"detail": {
                        "message": "\x1b]0;title\x07 slow down", "limit": 1, "current": 2, "tier": "t\x1b"}}}]})
    e = raised(m.HttpClient(backend.base_url, "k").get_json, "/x")
    assert type(e) is kit.HTTPError
    assert (e.status, e.body_snippet, e.detail) == (500, body, None)
    e = raised(m.container_get_deployment_status, "d1", backend.base_url, "k")
    assert type(e) is kit.UsageLimitError
    assert (str(e), e.tier) == ("\\u{1b}]0;title\\u{7} slow down", "t\x1b")
