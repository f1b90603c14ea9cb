"""HttpClient as a user sees it, against a scripted backend in its own process
(the blocking calls keep the interpreter lock, so the server cannot be a
thread of this process)."""

from __future__ import annotations

import base64
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import orvan_ai_py
from conftest import RECORDING_ERRORS
from support.scripted_backend import ScriptedBackend, free_port

HttpClient = orvan_ai_py.HttpClient

# Everything in the environment that a client reads when it is built.
CLIENT_ENV = (
    "ORVAN_X402_PRIVATE_KEY", "ORVAN_X402_EVM_PRIVATE_KEY", "X402_PRIVATE_KEY",
    "ORVAN_USER_ID", "X_USER_ID", "ORVAN_ORG_ID", "X_ORG_ID",
    "SSL_CERT_FILE", "SSL_CERT_DIR",
    "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
)


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in CLIENT_ENV:
        monkeypatch.delenv(name, raising=False)


def _backend_process():
    b = ScriptedBackend.start()
    yield b
    b.stop()


# The backend the clients talk to, and a second one on another port (another
# origin), each a process of its own for the whole module.
backend_process = pytest.fixture(scope="module", name="backend_process")(_backend_process)
other_process = pytest.fixture(scope="module", name="other_process")(_backend_process)


@pytest.fixture
def srv(backend_process):
    backend_process.reset()
    return backend_process


@pytest.fixture
def client(srv):
    return HttpClient(srv.base_url, "sk-test")


@pytest.fixture
def rec(fake_kit):
    """A kit whose exception classes record their positional arguments."""
    return fake_kit(RECORDING_ERRORS)


# ---------------------------------------------------------------------------
# Requests as sent


def test_request_carries_key_and_identity_headers(srv, monkeypatch):
    monkeypatch.setenv("ORVAN_USER_ID", "")
    monkeypatch.setenv("X_USER_ID", "ignored")
    monkeypatch.setenv("X_ORG_ID", "org-7")
    c = HttpClient(srv.base_url + "/api//", "sk-\u00e9\tx")
    # Read once at construction: later changes do not reach the client.
    monkeypatch.setenv("ORVAN_ORG_ID", "later")
    c.get_json("/api/items/abc")
    (r,) = srv.requests()
    assert r["target"] == "/api/items/abc"
    assert r["header_map"]["authorization"] == "Bearer sk-\u00e9\tx".encode().decode("latin-1")
    assert r["header_map"]["x-user-id"] == ""
    assert r["header_map"]["x-org-id"] == "org-7"


def test_empty_key_sends_no_authorization(srv):
    HttpClient(srv.base_url, "").get_json("x")
    (r,) = srv.requests()
    assert "authorization" not in r["header_map"]


class Loud:
    def __str__(self):
        return "loud!"


@pytest.mark.parametrize(
    "params, query",
    [
        (None, ""),
        ({}, ""),
        ([], ""),
        ((), ""),
        ({"limit": 5, "flag": True, "none": None, "obj": Loud()}, "limit=5&flag=True&none=None&obj=loud%21"),
        ([("a b", "x&y=z"), ("a b", "~*é")], "a+b=x%26y%3Dz&a+b=%7E*%C3%A9"),
        ((("k", "v"),), "k=v"),
    ],
)
def test_get_json_query(client, srv, params, query):
    seen = client.get_json("/q", params)
    assert seen["query"] == query
    assert seen["target"] == "/q" + ("?" + query if query else "")


def test_get_json_returns_the_answer_as_python_objects(client, srv):
    srv.script({"GET /doc": [{"body": '{"z": [1, 2.5, true, null, "s"], "a": {"big": 18446744073709551615}}'}]})
    out = client.get_json("/doc")
    assert out == {"a": {"big": 18446744073709551615}, "z": [1, 2.5, True, None, "s"]}
    assert list(out) == ["a", "z"]


def test_post_json_sends_compact_json_with_sorted_keys(client, srv):
    seen = client.post_json("/p", {"b": 1, "a": [1.5, None, "é"], "c": {"y": True, "x": 10**17}})
    assert seen["method"] == "POST"
    assert seen["body"] == '{"a":[1.5,null,"é"],"b":1,"c":{"x":100000000000000000,"y":true}}'
    assert dict((k.lower(), v) for k, v in seen["headers"])["content-type"] == "application/json"


def test_post_multipart_fields_and_files(client, srv):
    seen = client.post_multipart(
        "/up",
        {"n": 1, "s": "text", "nested": [1, {"k": "v"}], "t": True, "z": None},
        {
            "file": ("a.txt", b"plain"),
            "typed": ("b.bin", b"\x00\xff", "application/octet-stream"),
            "untyped": ("c.txt", b"c", None),
            "bad_type": ("d.txt", b"d", "not a type"),
        },
    )
    parts = seen["form"]
    fields = {p["name"]: p["data"] for p in parts if p["filename"] is None}
    assert fields == {"n": "1", "s": "text", "nested": '[1,{"k":"v"}]', "t": "true", "z": "null"}
    files = [(p["name"], p["filename"], p["content_type"], p["data"]) for p in parts if p["filename"] is not None]
    assert files == [
        ("file", "a.txt", None, "plain"),
        ("typed", "b.bin", "application/octet-stream", "\x00\ufffd"),
        ("untyped", "c.txt", None, "c"),
        ("bad_type", "d.txt", None, "d"),
    ]
    # Text fields come before the files.
    assert [p["filename"] is None for p in parts] == [True] * 5 + [False] * 4


def test_post_multipart_without_data_or_files(client, srv):
    seen = client.post_multipart("/up")
    assert seen["method"] == "POST" and seen["form"] == []


@pytest.mark.parametrize(
    "answer",
    [{"status": 204}, {"status": 200, "body": "not json at all"}, {"status": 202, "json": {"ok": 1}}],
)
def test_delete_returns_none_for_any_2xx(client, srv, answer):
    srv.script({"DELETE /things/1": [answer]})
    assert client.delete("/things/1") is None
    (r,) = srv.requests()
    assert r["method"] == "DELETE" and r["body"] == b""


# ---------------------------------------------------------------------------
# Argument errors, raised before anything is sent


def test_text_signatures():
    assert HttpClient.__text_signature__ == "(base_url, api_key, timeout_secs=30)"
    assert [(m, getattr(HttpClient, m).__text_signature__) for m in ("get_json", "post_json", "post_multipart", "delete")] == [
        ("get_json", "($self, path, params=None)"),
        ("post_json", "($self, path, body)"),
        ("post_multipart", "($self, path, data=None, files=None)"),
        ("delete", "($self, path)"),
    ]


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((), TypeError, "HttpClient.__new__() missing 2 required positional arguments: 'base_url' and 'api_key'"),
        ((1, "k"), TypeError, "argument 'base_url': 'int' object cannot be converted to 'PyString'"),
        (("u", b"k"), TypeError, "argument 'api_key': 'bytes' object cannot be converted to 'PyString'"),
        (("u", "k", None), TypeError, "argument 'timeout_secs': 'NoneType' object cannot be interpreted as an integer"),
        (("u", "k", 1.5), TypeError, "argument 'timeout_secs': 'float' object cannot be interpreted as an integer"),
        (("u", "k", -1), OverflowError, None),
        (("u", "k", 2**64), OverflowError, None),
        (("u", "k", 30, 1), TypeError, "HttpClient.__new__() takes from 2 to 3 positional arguments but 4 were given"),
    ],
)
def test_constructor_argument_errors(args, exc, text):
    with pytest.raises(exc) as e:
        HttpClient(*args)
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value) == text


def test_constructor_accepts_index_types():
    class Seconds:
        def __index__(self):
            return 7

    HttpClient("http://127.0.0.1:1", "k", Seconds())
    HttpClient("http://127.0.0.1:1", "k", timeout_secs=True)
    HttpClient("not even a url", "k")  # nothing is parsed or contacted here


class BadStr:
    def __str__(self):
        raise RuntimeError("no text for you")


PARAMS_ERROR = "params must be dict or list of (str, str) tuples"
FILES_ERROR = "file entries must be (filename, bytes[, content_type]) tuples"


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda c: c.get_json(), TypeError, "HttpClient.get_json() missing 1 required positional argument: 'path'"),
        (lambda c: c.get_json(1), TypeError, "argument 'path': 'int' object cannot be converted to 'PyString'"),
        (lambda c: c.get_json("/", None, 1), TypeError,
         "HttpClient.get_json() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda c: c.get_json(path="/", bogus=1), TypeError, "HttpClient.get_json() got an unexpected keyword argument 'bogus'"),
        (lambda c: c.get_json("/", [["a", "b"]]), ValueError, PARAMS_ERROR),
        (lambda c: c.get_json("/", [("a", 1)]), ValueError, PARAMS_ERROR),
        (lambda c: c.get_json("/", [("a", "b", "c")]), ValueError, PARAMS_ERROR),
        (lambda c: c.get_json("/", "a=b"), ValueError, PARAMS_ERROR),
        (lambda c: c.get_json("/", b"ab"), ValueError, PARAMS_ERROR),
        (lambda c: c.get_json("/", 5), ValueError, PARAMS_ERROR),
        (lambda c: c.get_json("/", iter([("a", "b")])), ValueError, PARAMS_ERROR),
        (lambda c: c.get_json("/", {1: "x"}), TypeError, "'int' object cannot be converted to 'PyString'"),
        (lambda c: c.get_json("/", {"a": BadStr()}), RuntimeError, "no text for you"),
        (lambda c: c.post_json("/"), TypeError, "HttpClient.post_json() missing 1 required positional argument: 'body'"),
        (lambda c: c.post_json(None, {}), TypeError, "argument 'path': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda c: c.post_json("/", {"a": object()}), ValueError, "unsupported type object"),
        (lambda c: c.post_json("/", b"raw"), ValueError, "invalid type: byte array, expected any valid JSON value"),
        (lambda c: c.post_json("/", 2**64), ValueError, "JSON number out of range"),
        (lambda c: c.post_multipart("/", [1, 2]), ValueError, "data must be a dict"),
        (lambda c: c.post_multipart("/", "text"), ValueError, "data must be a dict"),
        (lambda c: c.post_multipart("/", {"a": object()}), ValueError, "unsupported type object"),
        # data is checked before files.
        (lambda c: c.post_multipart("/", [1], [1]), ValueError, "data must be a dict"),
        (lambda c: c.post_multipart("/", None, [("f", b"x")]), ValueError, "files must be a dict"),
        (lambda c: c.post_multipart("/", None, {"f": ["a", b"x"]}), ValueError, FILES_ERROR),
        (lambda c: c.post_multipart("/", None, {"f": ("a", bytearray(b"x"))}), ValueError, FILES_ERROR),
        (lambda c: c.post_multipart("/", None, {"f": ("a", "x")}), ValueError, FILES_ERROR),
        (lambda c: c.post_multipart("/", None, {"f": ("a",)}), ValueError, FILES_ERROR),
        (lambda c: c.post_multipart("/", None, {"f": ("a", b"x", "t", "extra")}), ValueError, FILES_ERROR),
        (lambda c: c.post_multipart("/", None, {"f": ("a", b"x", 3)}), ValueError, FILES_ERROR),
        (lambda c: c.post_multipart("/", None, {"f": (b"a", b"x")}), ValueError, FILES_ERROR),
        (lambda c: c.post_multipart("/", None, {("f",): ("a", b"x")}), TypeError,
         "'tuple' object cannot be converted to 'PyString'"),
        (lambda c: c.post_multipart(1, [1], [1]), TypeError, "argument 'path': 'int' object cannot be converted to 'PyString'"),
        (lambda c: c.delete("/", 1), TypeError, "HttpClient.delete() takes 1 positional arguments but 2 were given"),
        (lambda c: c.delete(), TypeError, "HttpClient.delete() missing 1 required positional argument: 'path'"),
    ],
)
def test_argument_errors_send_nothing(client, srv, call, exc, text):
    with pytest.raises(exc) as e:
        call(client)
    assert type(e.value) is exc
    assert str(e.value) == text
    assert srv.requests() == []


def test_params_dict_subclass_counts_as_dict(client, srv):
    class Ordered(dict):
        pass

    assert client.get_json("/", Ordered(b=1, a="x"))["query"] == "b=1&a=x"


# ---------------------------------------------------------------------------
# Failures through the kit's exception classes


NOT_FOUND = '{"detail": "no such item", "code": 404}'


@pytest.mark.parametrize(
    "answer, cls, args",
    [
        ({"status": 404, "body": NOT_FOUND}, "HTTPError",
         lambda url: (404, url, "request_failed", NOT_FOUND, {"code": 404, "detail": "no such item"})),
        ({"status": 500, "body": "<html>oops</html>"}, "HTTPError",
         lambda url: (500, url, "request_failed", "<html>oops</html>", None)),
        ({"status": 503, "body": ""}, "HTTPError", lambda url: (503, url, "request_failed", "", None)),
        # The answer's body is what the kit needs to build its usage-limit error.
        ({"status": 429, "json": {"detail": {"message": "slow down", "limit": 10, "current": 11, "tier": "free"}}},
         "HTTPError",
         lambda url: (429, url, "request_failed",
                      '{"detail": {"message": "slow down", "limit": 10, "current": 11, "tier": "free"}}',
                      {"detail": {"current": 11, "limit": 10, "message": "slow down", "tier": "free"}})),
    ],
)
def test_error_answers_raise_http_error(rec, client, srv, answer, cls, args):
    srv.script({"GET /item": [answer]})
    with pytest.raises(getattr(rec, cls)) as e:
        client.get_json("/item", {"q": "1"})
    # The URL is the request's without its query.
    assert e.value.recorded == args(srv.url("/item"))


@pytest.mark.parametrize(
    "answer, tail",
    [({"status": 200, "body": "not json"}, ": not json"), ({"status": 204}, ": "), ({"status": 200, "body": "[1] x"}, ": [1] x")],
)
def test_unreadable_success_raises_validation_error(rec, client, srv, answer, tail):
    srv.script({"POST /p": [answer]})
    with pytest.raises(rec.ValidationError) as e:
        client.post_json("/p", {})
    (text,) = e.value.recorded
    assert text.endswith(tail) and len(text) > len(tail)


def test_bad_key_raises_validation_error(rec):
    for key in ("a\nb", "a\x7fb"):
        with pytest.raises(rec.ValidationError) as e:
            HttpClient("http://127.0.0.1:1", key)
        assert e.value.recorded == ("invalid api key characters",)


def test_refused_connection_raises_http_error_with_status_0(rec):
    c = HttpClient(f"http://127.0.0.1:{free_port()}", "k")
    with pytest.raises(rec.HTTPError) as e:
        c.get_json("/x")
    status, url, text, snippet, detail = e.value.recorded
    assert (status, url, snippet, detail) == (0, "", None, None)
    assert text


def test_body_cut_short_raises_http_error_with_the_status_received(rec, client, srv):
    srv.script({"GET /cut": [{"status": 200, "json": {"long": "x" * 1000}, "cut_after": 10}]})
    with pytest.raises(rec.HTTPError) as e:
        client.get_json("/cut")
    status, url, text, snippet, detail = e.value.recorded
    assert (status, url, snippet, detail) == (200, "", None, None)
    assert text
    # The pool drops the broken connection and opens a new one.
    assert client.get_json("/after")["path"] == "/after"
    assert srv.accepted() == 2


@pytest.mark.parametrize(
    "raw, status",
    [
        ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 200),
        ("HTTP/1.1 204 No Content\r\nServer: scripted\r\n", 204),
        ("HTTP/1.1 200 OK\r\nContent-Le", 200),
    ],
)
def test_answer_cut_inside_its_head_raises_http_error(rec, client, srv, raw, status):
    # Once a status line has arrived, the library counts the exchange as
    # done; without the blank line that ends the head there is no answer.
    srv.script({f"{m} /cut": [{"raw": raw}] for m in ("GET", "POST", "DELETE")})
    for call in (lambda: client.delete("/cut"), lambda: client.get_json("/cut"), lambda: client.post_json("/cut", {})):
        with pytest.raises(rec.HTTPError) as e:
            call()
        got_status, url, text, snippet, detail = e.value.recorded
        assert (got_status, url, snippet, detail) == (status, "", None, None)
        assert "header" in text


def test_huge_error_body_is_decoded_only_as_far_as_kept(srv):
    # An error keeps 4096 characters of the body; decoding all of it (here
    # bytes that each become a three-byte U+FFFD) would cost several times
    # the body's size. Measured in a process of its own, with a body just
    # under the largest answer the client reads.
    size = 60 * 1024 * 1024
    answer = {"status": 500, "body_b64": base64.b64encode(b"\xff").decode(), "repeat": size}
    srv.script({"GET /big": [answer], "DELETE /big": [answer]})
    child = textwrap.dedent(
        """
        import resource, sys
        sys.modules["orvan_ai"] = None  # no kit: errors come as ValueError with their text
        import orvan_ai_py

        c = orvan_ai_py.HttpClient(sys.argv[1], "k", 120)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for call in (lambda: c.get_json("/big"), lambda: c.delete("/big")):
            try:
                call()
            except ValueError as e:
                assert str(e).endswith("body[0:200]=" + "\ufffd" * 200), str(e)[:300]
            else:
                raise AssertionError("no error")
        print(before, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", child, srv.base_url], capture_output=True, text=True, timeout=300, cwd="/"
    )
    assert done.returncode == 0, done.stderr
    before_kib, peak_kib = map(int, done.stdout.split())
    grown = (peak_kib - before_kib) * 1024
    assert grown < 2 * size


def test_slow_answer_times_out(rec, srv):
    srv.script({"GET /slow": [{"delay": 5, "json": {}}]})
    c = HttpClient(srv.base_url, "k", 1)
    started = time.monotonic()
    with pytest.raises(rec.HTTPError) as e:
        c.get_json("/slow")
    assert time.monotonic() - started < 4
    assert e.value.recorded[:2] == (0, "")
    # Zero is the shortest limit, not "no limit".
    with pytest.raises(rec.HTTPError):
        HttpClient(srv.base_url, "k", 0).get_json("/slow")


def test_402_without_payer_goes_through_from_http_error(rec, client, srv):
    srv.script({"GET /paid": [{"status": 402, "json": {"detail": "pay up"}}]})
    with pytest.raises(rec.PaymentRequiredError) as e:
        client.get_json("/paid")
    assert type(e.value.source) is rec.HTTPError
    assert e.value.source.recorded == (402, srv.url("/paid"), "request_failed", '{"detail": "pay up"}', {"detail": "pay up"})
    assert len(srv.requests()) == 1


def test_402_with_kit_lacking_from_http_error_raises_http_error(fake_kit, client, srv):
    errors = fake_kit(RECORDING_ERRORS.replace("def from_http_error", "def not_from_http_error"))
    srv.script({"GET /paid": [{"status": 402, "body": "pay"}]})
    with pytest.raises(errors.HTTPError) as e:
        client.get_json("/paid")
    assert type(e.value) is errors.HTTPError
    assert e.value.recorded == (402, srv.url("/paid"), "request_failed", "pay", None)


def test_stand_in_kit_classes(kit, client, srv):
    srv.script({"GET /a": [{"status": 402, "json": {"x": 1}}], "DELETE /b": [{"status": 404, "body": "gone"}]})
    with pytest.raises(kit.PaymentRequiredError) as e:
        client.get_json("/a")
    assert (e.value.status, e.value.url, e.value.detail) == (402, srv.url("/a"), {"x": 1})
    with pytest.raises(kit.HTTPError) as e:
        client.delete("/b")
    assert (e.value.status, e.value.body_snippet, e.value.detail) == (404, "gone", None)


def test_without_kit_errors_are_value_errors_with_display_text(no_kit, client, srv):
    srv.script({
        "GET /nf": [{"status": 404, "body": "x" * 300}],
        "DELETE /blank": [{"status": 409, "body": " \n "}],
        "GET /paid": [{"status": 402, "body": "pay"}],
        "GET /bad": [{"status": 200, "body": "nope"}],
    })
    cases = [
        (lambda: client.get_json("/nf"), f"HTTP 404 for {srv.url('/nf')}: request_failed | body[0:200]={'x' * 200}"),
        # A blank body on delete carries no snippet.
        (lambda: client.delete("/blank"), f"HTTP 409 for {srv.url('/blank')}: request_failed"),
        (lambda: client.get_json("/paid"), f"HTTP 402 for {srv.url('/paid')}: request_failed | body[0:200]=pay"),
        (lambda: HttpClient("http://h", "\n"), "invalid input: invalid api key characters"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert type(e.value) is ValueError and str(e.value) == text
    with pytest.raises(ValueError, match=r"^protocol error: .*: nope$"):
        client.get_json("/bad")
    with pytest.raises(ValueError, match=r"^http error: ."):
        HttpClient(f"http://127.0.0.1:{free_port()}", "k").get_json("/")


def test_client_stays_usable_after_failures(rec, client, srv):
    srv.script({"GET /fail": [{"status": 500, "body": "x"}]})
    for _ in range(3):
        with pytest.raises(rec.HTTPError):
            client.get_json("/fail")
        with pytest.raises(ValueError):
            client.get_json("/fail", [[1]])
        assert client.get_json("/ok")["path"] == "/ok"


def test_interpreter_lock_is_held_through_the_call(client, srv):
    srv.script({"GET /slow": [{"delay": 1.0, "json": {"done": True}}]})
    count = 0
    stop = threading.Event()

    def spin():
        nonlocal count
        while not stop.is_set():
            count += 1

    t = threading.Thread(target=spin)
    t.start()
    try:
        time.sleep(0.2)  # the spinner runs freely while this thread sleeps
        free = count
        before = count
        assert client.get_json("/slow") == {"done": True}
        during = count - before
    finally:
        stop.set()
        t.join()
    # Five times as long as the free run, yet at most one switch interval of
    # spinning before the call took the lock.
    assert free > 0 and during < free / 4


# ---------------------------------------------------------------------------
# Connection reuse


def test_sequential_requests_share_one_connection(client, srv):
    srv.script({"GET /missing": [{"status": 404, "body": "{}"}]})
    for i in range(30):
        client.get_json("/r", {"i": str(i)})
        client.post_json("/r", {"i": i})
        if i % 10 == 0:
            with pytest.raises(Exception):
                client.get_json("/missing")
    client.delete("/r")
    client.post_multipart("/r", {"a": 1}, {"f": ("f", b"x")})
    assert srv.accepted() == 1
    assert {r["conn"] for r in srv.requests()} == {1}


# ---------------------------------------------------------------------------
# TLS


@pytest.fixture(scope="module")
def tls_material(tmp_path_factory):
    trustme = pytest.importorskip("trustme")
    d = tmp_path_factory.mktemp("tls")
    ca = trustme.CA()
    cert = ca.issue_cert("localhost", "127.0.0.1")
    cert.private_key_and_cert_chain_pem.write_to_path(str(d / "server.pem"))
    ca.cert_pem.write_to_path(str(d / "ca.pem"))
    return d


@pytest.fixture(scope="module")
def tls_backend_process(tls_material):
    pem = tls_material / "server.pem"
    b = ScriptedBackend.start(certfile=pem, keyfile=pem)
    yield b
    b.stop()


@pytest.fixture
def tls_srv(tls_backend_process):
    tls_backend_process.reset()
    return tls_backend_process


def test_https_with_trusted_ca_reuses_one_connection(tls_srv, tls_material, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(tls_material / "ca.pem"))
    c = HttpClient(tls_srv.base_url, "sk-tls")
    for i in range(10):
        assert c.get_json("/t", {"i": str(i)})["path"] == "/t"
    assert c.post_json("/t", {"a": 1})["body"] == '{"a":1}'
    assert tls_srv.accepted() == 1
    assert all(r["header_map"]["authorization"] == "Bearer sk-tls" for r in tls_srv.requests())


def test_https_peer_is_verified(rec, tls_srv):
    # No SSL_CERT_FILE: the system store does not trust the throw-away CA.
    c = HttpClient(tls_srv.base_url, "k")
    with pytest.raises(rec.HTTPError) as e:
        c.get_json("/t")
    assert e.value.recorded[:2] == (0, "")
    assert tls_srv.requests() == []


@pytest.fixture(scope="module")
def h2_server(tls_material):
    """hypercorn speaking HTTP/2 over TLS, in its own process."""
    pytest.importorskip("hypercorn")
    port = free_port()
    pem = tls_material / "server.pem"
    proc = subprocess.Popen(
        [sys.executable, "-m", "hypercorn", "--certfile", str(pem), "--keyfile", str(pem),
         "-b", f"127.0.0.1:{port}", "h2_app:app"],
        cwd=str(Path(__file__).parent / "support"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True,  # hypercorn serves from a worker process: the group goes with it
    )
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    pytest.fail("hypercorn did not start")
                time.sleep(0.1)
        yield f"https://localhost:{port}"
    finally:
        # It would wait for the clients' pooled connections to close.
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def test_http2_answers_are_whole(rec, h2_server, tls_material, monkeypatch):
    # The engine checks that a head ended with its blank line; over HTTP/2
    # the library writes that line itself.
    monkeypatch.setenv("SSL_CERT_FILE", str(tls_material / "ca.pem"))
    c = HttpClient(h2_server, "k")
    assert c.get_json("/a") == {"method": "GET", "path": "/a", "http_version": "2"}
    assert c.post_json("/b", {"x": 1})["method"] == "POST"
    assert c.delete("/c") is None
    with pytest.raises(rec.HTTPError) as e:
        c.delete("/missing")
    assert e.value.recorded[0] == 404


# ---------------------------------------------------------------------------
# x402: paying a 402 demand once


PAYER_KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
USDC = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913"
PAY_TO = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C"

EXACT = {
    "scheme": "exact",
    "network": "eip155:8453",
    "asset": USDC,
    "amount": "1000",
    "payTo": PAY_TO,
    "maxTimeoutSeconds": 300,
    "extra": {"name": "USD Coin", "version": "2"},
}
DEMAND = {
    "x402Version": 1,
    "resource": {"url": "https://backend.example/paid", "description": "one answer"},
    "accepts": [dict(EXACT, scheme="upto"), EXACT],
}


def b64json(value) -> str:
    return base64.b64encode(json.dumps(value).encode()).decode()


def demand_answer(where: str) -> dict:
    header = b64json(DEMAND)
    if where == "header":
        return {"status": 402, "headers": [["PAYMENT-REQUIRED", header]], "json": {"error": "payment required"}}
    if where == "x-header":
        return {"status": 402, "headers": [["X-PAYMENT-REQUIRED", header]], "body": ""}
    return {"status": 402, "json": {"detail": {"x402": {"payment_required_header": header}}}}


def eth_account():
    """eth_account, imported without keeping the recursion limit that one of
    its dependencies (py_ecc) raises to 100000 at import: at that limit deep
    recursion in later tests of this process overflows the C stack before
    Python notices."""
    limit = sys.getrecursionlimit()
    try:
        eth = pytest.importorskip("eth_account")
        import eth_account.messages  # noqa: F401 - loaded under the guard
    finally:
        sys.setrecursionlimit(limit)
    return eth


def recover_payer(signature_header: str):
    """Checks the payment document and recovers the signer's address from
    its typed-data signature."""
    eth = eth_account()
    Account = eth.Account
    encode_typed_data = eth.messages.encode_typed_data

    payload = json.loads(base64.b64decode(signature_header, validate=True))
    assert list(payload) == ["x402Version", "payload", "accepted", "resource"]
    assert payload["x402Version"] == 2
    assert payload["accepted"] == EXACT
    assert payload["resource"] == DEMAND["resource"]
    auth = payload["payload"]["authorization"]
    assert (auth["to"], auth["value"]) == (PAY_TO, "1000")
    now = int(time.time())
    assert abs(int(auth["validAfter"]) - (now - 30)) <= 5
    assert abs(int(auth["validBefore"]) - (now + 300)) <= 5
    typed = {
        "types": {
            "EIP712Domain": [
                {"name": "name", "type": "string"},
                {"name": "version", "type": "string"},
                {"name": "chainId", "type": "uint256"},
                {"name": "verifyingContract", "type": "address"},
            ],
            "TransferWithAuthorization": [
                {"name": "from", "type": "address"},
                {"name": "to", "type": "address"},
                {"name": "value", "type": "uint256"},
                {"name": "validAfter", "type": "uint256"},
                {"name": "validBefore", "type": "uint256"},
                {"name": "nonce", "type": "bytes32"},
            ],
        },
        "primaryType": "TransferWithAuthorization",
        "domain": {"name": "USD Coin", "version": "2", "chainId": 8453, "verifyingContract": USDC},
        "message": {
            "from": auth["from"],
            "to": auth["to"],
            "value": int(auth["value"]),
            "validAfter": int(auth["validAfter"]),
            "validBefore": int(auth["validBefore"]),
            "nonce": bytes.fromhex(auth["nonce"][2:]),
        },
    }
    signer = Account.recover_message(encode_typed_data(full_message=typed), signature=payload["payload"]["signature"])
    return signer, auth["from"]


@pytest.fixture
def payer_address(monkeypatch):
    account = eth_account().Account
    monkeypatch.setenv("ORVAN_X402_PRIVATE_KEY", PAYER_KEY)
    return account.from_key(PAYER_KEY).address


@pytest.mark.parametrize("where", ["header", "x-header", "body"])
def test_402_demand_is_paid_once_and_retried(payer_address, srv, where):
    srv.script({"POST /paid": [demand_answer(where), {"json": {"paid": True}}]})
    c = HttpClient(srv.base_url, "sk-pay")
    assert c.post_json("/paid", {"b": 2, "a": 1}) == {"paid": True}
    first, second = srv.requests()
    assert "payment-signature" not in first["header_map"]
    # The retry is the same request plus the signature.
    assert second["body"] == first["body"] == b'{"a":1,"b":2}'
    assert second["target"] == first["target"] and second["header_map"]["authorization"] == "Bearer sk-pay"
    signer, stated = recover_payer(second["header_map"]["payment-signature"])
    assert signer == stated == payer_address


def test_second_402_is_not_paid_again(rec, payer_address, srv):
    srv.script({"GET /paid": [demand_answer("header"), {"status": 402, "json": {"still": "unpaid"}}]})
    c = HttpClient(srv.base_url, "k")
    with pytest.raises(rec.PaymentRequiredError) as e:
        c.get_json("/paid")
    assert e.value.source.recorded[4] == {"still": "unpaid"}
    assert len(srv.requests()) == 2


@pytest.mark.parametrize(
    "answer",
    [
        # The demand cannot be signed: the first answer comes back.
        {"status": 402, "headers": [["PAYMENT-REQUIRED", b64json(dict(DEMAND, accepts=[dict(EXACT, scheme="Exact")]))]]},
        {"status": 402, "headers": [["PAYMENT-REQUIRED", b64json(DEMAND).rstrip("=") + "%"]]},
        {"status": 402, "json": {"detail": "no demand here"}},
    ],
)
def test_unpayable_402_is_returned_unpaid(rec, payer_address, srv, answer):
    srv.script({"GET /paid": [answer, {"json": {"paid": True}}]})
    with pytest.raises(rec.PaymentRequiredError):
        HttpClient(srv.base_url, "k").get_json("/paid")
    assert len(srv.requests()) == 1


def test_multipart_402_is_never_paid(rec, payer_address, srv):
    srv.script({"POST /up": [demand_answer("header"), {"json": {"paid": True}}]})
    with pytest.raises(rec.PaymentRequiredError):
        HttpClient(srv.base_url, "k").post_multipart("/up", {"a": "b"}, {"f": ("f.txt", b"x")})
    assert len(srv.requests()) == 1


def test_key_read_when_client_is_built(rec, srv, monkeypatch):
    srv.script({"GET /paid": [demand_answer("header"), {"json": {"paid": True}}]})
    c = HttpClient(srv.base_url, "k")
    monkeypatch.setenv("ORVAN_X402_PRIVATE_KEY", PAYER_KEY)
    with pytest.raises(rec.PaymentRequiredError):
        c.get_json("/paid")
    assert len(srv.requests()) == 1


@pytest.fixture
def other(other_process):
    other_process.reset()
    return other_process


def _redirect(status, to):
    return {"status": status, "headers": [["Location", to]], "body": ""}


ORIGIN_CASES = {
    "402 after a same-origin redirect is paid": (
        lambda srv, other: (
            {"POST /moved": [_redirect(307, "/pay")], "POST /pay": [demand_answer("header"), {"json": {"paid": True}}]},
            {},
        ),
        "/moved", None, ["/moved", "/pay", "/moved", "/pay"], 0,
    ),
    "402 after a redirect to another origin is not paid": (
        lambda srv, other: ({"POST /away": [_redirect(307, other.url("/pay"))]}, {"POST /pay": [demand_answer("header")]}),
        "/away", 402, ["/away"], 1,
    ),
    "absolute URL of another origin is not paid": (
        lambda srv, other: ({}, {"POST /pay": [demand_answer("header"), {"json": {"paid": "elsewhere"}}]}),
        "other:/pay", 402, [], 1,
    ),
    "paid repeat stops at a redirect to another origin": (
        lambda srv, other: (
            {"POST /pay": [demand_answer("header"), _redirect(307, other.url("/collect"))]},
            {"POST /collect": [{"json": {"collected": True}}]},
        ),
        "/pay", 307, ["/pay", "/pay"], 0,
    ),
}


@pytest.mark.parametrize("case", list(ORIGIN_CASES))
def test_402_is_paid_only_for_the_own_origin(rec, payer_address, srv, other, case):
    scripts, path, status, own_paths, other_count = ORIGIN_CASES[case]
    own_script, other_script = scripts(srv, other)
    srv.script(own_script)
    other.script(other_script)
    c = HttpClient(srv.base_url, "sk-own")
    target = other.url(path[len("other:"):]) if path.startswith("other:") else path
    if status is None:
        assert c.post_json(target, {"n": 1}) == {"paid": True}
        assert "payment-signature" in srv.requests()[-1]["header_map"]
    else:
        with pytest.raises((rec.HTTPError, rec.PaymentRequiredError)) as e:
            c.post_json(target, {"n": 1})
        recorded = e.value.source.recorded if status == 402 else e.value.recorded
        assert recorded[0] == status
    assert [r["path"] for r in srv.requests()] == own_paths
    seen_elsewhere = other.requests()
    assert len(seen_elsewhere) == other_count
    for r in seen_elsewhere:
        assert "payment-signature" not in r["header_map"]
    if case == "402 after a redirect to another origin is not paid":
        # Nor did the key follow the redirect.
        assert "authorization" not in seen_elsewhere[0]["header_map"]
