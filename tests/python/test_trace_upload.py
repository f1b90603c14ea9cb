"""TraceUploadClient against a stand-in backend (the upload-URL endpoint)
and a stand-in object store that checks the PUT: body bytes, content type,
the presigned URL used byte for byte, and no Authorization header."""

from __future__ import annotations

import base64
import datetime as dt
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import orvan_ai_py as m
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "support"))
from scripted_backend import ScriptedBackend, free_port, write_tls_material  # noqa: E402
from trace_upload_standin import ObjectStore, grant  # noqa: E402

KEY = "sk-upload-secret"
TRACE = {"session_id": "s", "b": [1.5, None, "é\n"], "a": {"z": 1e16, "y": 0.1}}
COMPACT = json.dumps(TRACE, sort_keys=True, separators=(",", ":"), ensure_ascii=False).replace("1e+16", "1e16")


@pytest.fixture(scope="module")
def processes():
    backend = ScriptedBackend.start()
    store = ObjectStore.start()
    yield backend, store
    backend.stop()
    store.stop()


@pytest.fixture
def backend(processes, kit):
    processes[0].reset()
    return processes[0]


@pytest.fixture
def store(processes):
    return processes[1]


def client(backend, timeout=5):
    return m.TraceUploadClient(backend.base_url + "///", KEY, timeout)


def test_measuring_needs_no_instance():
    assert m.TraceUploadClient.trace_size({}) == 2
    assert m.TraceUploadClient.trace_size(None) == 4
    assert m.TraceUploadClient.trace_size("abc") == 5
    assert m.TraceUploadClient.trace_size(TRACE) == len(COMPACT.encode())
    size = m.TraceUploadClient.trace_size(TRACE)
    assert m.TraceUploadClient.should_upload(TRACE, size) is False
    assert m.TraceUploadClient.should_upload(TRACE, threshold_bytes=size - 1) is True
    with pytest.raises(OverflowError):
        m.TraceUploadClient.should_upload({1: object()}, -1)  # the threshold is converted first
    with pytest.raises(ValueError):
        m.TraceUploadClient.trace_size({"when": dt.datetime(2024, 1, 1)})
    c = m.TraceUploadClient("http://x/", "")
    assert c.trace_size({}) == 2 and c.base_url == "http://x"
    with pytest.raises(TypeError, match="argument 'timeout_secs'"):
        m.TraceUploadClient("http://x", "k", None)
    with pytest.raises(OverflowError):
        m.TraceUploadClient("http://x", "k", -1)


def test_upload_puts_the_compact_trace_with_its_content_type_and_no_credentials(backend, store):
    c = client(backend)
    assert c.base_url == backend.base_url
    key = f"traces/{len(store.contents()['objects'])}/a+b%2Fc.json"
    grant(backend, store.presign(key, "application/x-trace"))
    assert c.upload_trace(TRACE, "application/x-trace", 600) == "traces/tr_1.json"
    (ask,) = backend.requests()
    assert (ask["method"], ask["path"]) == ("POST", "/v1/traces/upload-url")
    assert ask["header_map"]["authorization"] == f"Bearer {KEY}"
    assert ask["body"] == b'{"content_type":"application/x-trace","expires_in_seconds":600}'
    stored = store.contents()["objects"][-1]
    assert stored["body"] == COMPACT.encode()
    assert stored["content_type"] == "application/x-trace"
    assert "authorization" not in stored["headers"]
    assert not any(h.startswith("x-orvan") for h in stored["headers"])


def test_create_upload_url_answers(backend, store):
    c = client(backend)
    grant(backend, "https://store.example/x?sig=1", max_size_bytes=None, extra="ignored")
    got = c.create_upload_url()
    assert list(got) == ["trace_id", "trace_ref", "upload_url", "expires_in_seconds", "storage_key", "max_size_bytes"]
    assert got["max_size_bytes"] is None
    assert backend.requests()[0]["body"] == b'{"content_type":"application/json"}'
    backend.script({"POST /v1/traces/upload-url": [{"json": {"trace_id": "t", "trace_ref": "r", "upload_url": "u",
                                                             "expires_in_seconds": 1}}]})
    with pytest.raises(Exception) as e:
        c.create_upload_url()
    assert type(e.value).__name__ == "OrvanError"
    assert "missing field `storage_key`" in str(e.value)
    for status in (401, 403, 429):
        backend.script({"POST /v1/traces/upload-url": [{"status": status, "json": {"detail": "no"}}]})
        with pytest.raises(Exception) as e:
            c.create_upload_url()
        assert type(e.value).__name__ == "HTTPError" and e.value.status == status


@pytest.mark.parametrize("limit,uploads", [(None, True), (-1, False), ("exact", True), ("one less", False)])
def test_max_size(backend, store, limit, uploads):
    size = m.TraceUploadClient.trace_size(TRACE)
    value = {"exact": size, "one less": size - 1}.get(limit, limit)
    before = len(store.contents()["objects"])
    grant(backend, store.presign(f"max/{limit}"), max_size_bytes=value)
    c = client(backend)
    if uploads:
        assert c.upload_trace(TRACE) == "traces/tr_1.json"
    else:
        with pytest.raises(Exception) as e:
            c.upload_trace(TRACE)
        assert type(e.value).__name__ == "ValidationError"
        assert str(e.value) == f"trace exceeds max size {value} bytes"
    assert len(store.contents()["objects"]) == before + (1 if uploads else 0)


def test_failed_put_keeps_the_presigned_query_out_of_the_error(backend, store):
    url = store.presign("k1.json", "application/json")
    tampered = url.replace("expires=3600", "expires=3601")
    grant(backend, tampered)
    with pytest.raises(Exception) as e:
        client(backend).upload_trace(TRACE)
    err = e.value
    assert type(err).__name__ == "HTTPError" and err.status == 403
    assert "sig=" not in str(err) and "sig=" not in err.url and err.url.endswith("/k1.json")
    assert err.message == "trace_upload_failed"
    assert "SignatureDoesNotMatch" in (err.body_snippet or "")
    # A refused PUT never sent the key either.
    assert all("authorization" not in r["headers"] for r in store.contents()["refused"])


@pytest.mark.parametrize("where", ["granted-put", "granted-refused", "backend"])
def test_credentials_in_urls_stay_out_of_errors(backend, store, where):
    creds = "uploader:pa55word@"
    if where == "backend":
        backend.script({"POST /v1/traces/upload-url": [{"status": 500, "body": "down"}]})
        c = m.TraceUploadClient(backend.base_url.replace("://", "://" + creds), KEY, 5)
        shown = backend.base_url + "/v1/traces/upload-url"
    else:
        url = store.presign("k2.json") if where == "granted-put" else "ftp://127.0.0.1:1/k2.json?sig=s3cret"
        grant(backend, url.replace("://", "://" + creds))
        c = client(backend)
        shown = url.split("?")[0]
    with pytest.raises(Exception) as e:
        c.upload_trace(TRACE)
    err = e.value
    text = str(err) + repr(err) + str(getattr(err, "url", ""))
    for secret in ("uploader", "pa55word", "sig=", "@"):
        assert secret not in text
    assert shown in text
    if where == "granted-put":
        # The store refused the PUT (the URL's credentials went out as a header).
        assert type(err).__name__ == "HTTPError" and err.status == 403 and err.url == shown
    elif where == "backend":
        assert type(err).__name__ == "HTTPError" and err.status == 500 and err.url == shown
    else:
        assert type(err).__name__ == "ValidationError"


# A grant the client cannot read still holds the granted URL: its password
# and signature stay out of the error, wherever the reading stopped.
@pytest.mark.parametrize("answer, reader", [
    (lambda url: {"upload_url": url, "trace_id": "tr_1", "trace_ref": "r", "expires_in_seconds": 1},
     "missing field `storage_key`"),
    (lambda url: {"upload_url": url, "trace_id": "tr_1", "trace_ref": "r", "expires_in_seconds": "1",
                  "storage_key": "k"},
     'invalid type: string "1", expected i64'),
    (lambda url: f'{{"upload_url": "{url}", "trace_id": ', None),
], ids=["missing field", "wrong type", "cut short"])
@pytest.mark.parametrize("call", ["create_upload_url", "upload_trace"])
def test_an_unreadable_grant_keeps_the_granted_url_out_of_the_error(backend, store, answer, reader, call):
    url = f"http://user:s3cret@127.0.0.1:{store.port}/x?X-Sig=abc"
    body = answer(url)
    backend.script({"POST /v1/traces/upload-url": [{"json": body} if isinstance(body, dict) else {"body": body}]})
    c = client(backend)
    with pytest.raises(Exception) as e:
        c.create_upload_url() if call == "create_upload_url" else c.upload_trace(TRACE)
    assert type(e.value).__name__ == "OrvanError"
    text = str(e.value) + repr(e.value)
    for secret in ("s3cret", "X-Sig", "abc", "user"):
        assert secret not in text
    assert "json parse error: " in str(e.value)
    if reader is not None:
        assert f"json parse error: {reader} at line 1 column " in str(e.value)


# In a child process: its peak memory is its own.
UPLOAD_CHILD = textwrap.dedent("""
    import json, resource, sys
    sys.modules["orvan_ai"] = None  # failures as ValueError with the display text
    import orvan_ai_py as m
    c = m.TraceUploadClient(sys.argv[1], "k", 60)
    def upload():
        try:
            return c.upload_trace({"a": 1})
        except ValueError as e:
            return str(e)
    upload()  # the first answer is small: the runtime and the client are warm
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    outcome = upload()
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"outcome": outcome, "growth_kib": after - before}))
""")


@pytest.mark.parametrize("status", [503, 200])
def test_a_huge_answer_to_the_put_is_not_held(backend, status):
    # A refusal costs only the start it shows; an acceptance's body is read
    # to its end (a cut-short answer fails the upload) but not kept.
    answer = {"trace_id": "tr_1", "trace_ref": "traces/tr_1.json", "upload_url": backend.base_url + "/store/k3.json",
              "expires_in_seconds": 3600, "storage_key": "bucket/tr_1.json"}
    unit = "é".encode() * 3000 + b"x" * 1024
    backend.script({"POST /v1/traces/upload-url": [{"json": answer}] * 2,
                    "PUT /store/k3.json": [{"status": status, "body": "small"},
                                           {"status": status, "body_b64": base64.b64encode(unit).decode(),
                                            "repeat": (100 << 20) // len(unit)}]})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", UPLOAD_CHILD, backend.base_url], env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    out = json.loads(r.stdout)
    if status == 200:
        assert out["outcome"] == "traces/tr_1.json"
    else:
        assert "trace_upload_failed" in out["outcome"] and "é" * 100 in out["outcome"], out["outcome"][:300]
    assert out["growth_kib"] < 40 * 1024, out["growth_kib"]


@pytest.fixture(scope="module")
def tls_backend(tmp_path_factory):
    pytest.importorskip("trustme")
    d = write_tls_material(tmp_path_factory.mktemp("upload-tls"))
    b = ScriptedBackend.start(certfile=d / "server.pem", keyfile=d / "server.pem")
    yield b, d / "ca.pem"
    b.stop()


@pytest.mark.parametrize("where,allowed", [
    ("http://203.0.113.9/x?sig=abc", False),  # clear text to another host
    # The request would go to 203.0.113.9: a backslash ends the host.
    ("http://203.0.113.9\\@127.0.0.1/x?sig=abc", False),
    ("ftp://127.0.0.1/x", False),
    ("file:///tmp/should-not-be-written", False),
    ("store-loopback", True),  # clear text on this machine
])
def test_upload_url_must_be_safe(tls_backend, store, kit, monkeypatch, where, allowed):
    backend, ca = tls_backend
    backend.reset()
    monkeypatch.setenv("SSL_CERT_FILE", str(ca))
    url = store.presign("safe.json", host="localhost") if where == "store-loopback" else where
    grant(backend, url)
    c = m.TraceUploadClient(backend.base_url, KEY, 5)
    if allowed:
        assert c.upload_trace(TRACE) == "traces/tr_1.json"
        return
    with pytest.raises(Exception) as e:
        c.upload_trace(TRACE)
    assert type(e.value).__name__ == "ValidationError"
    assert str(e.value) == ("refusing to upload over an unencrypted or unsupported URL: " + url.split("?")[0])
    assert not Path("/tmp/should-not-be-written").exists()


def test_header_values_and_transport_failures(backend, store):
    c = client(backend)
    grant(backend, store.presign("h.json"))
    with pytest.raises(Exception) as e:
        c.upload_trace(TRACE, "text/plain\r\nX-Injected: 1")
    assert type(e.value).__name__ == "HTTPError"
    assert backend.requests() == []  # refused before anything was sent
    grant(backend, f"http://127.0.0.1:{free_port()}/gone?sig=secret")
    with pytest.raises(Exception) as e:
        c.upload_trace(TRACE)
    assert type(e.value).__name__ == "HTTPError" and "secret" not in str(e.value)
    with pytest.raises(Exception) as e:
        m.TraceUploadClient("http://x", "bad\nkey")
    assert type(e.value).__name__ == "OrvanError" and "bad" not in str(e.value)


def test_payment_demand_that_cannot_be_paid(backend):
    backend.script({"POST /v1/traces/upload-url": [{"status": 402, "json": {"detail": "pay"}}]})
    with pytest.raises(Exception) as e:
        client(backend).create_upload_url()
    assert type(e.value).__name__ == "PaymentRequiredError"


def test_non_json_types_are_refused_before_sending(backend):
    with pytest.raises(ValueError):
        client(backend).upload_trace({"when": dt.datetime(2024, 1, 1)})
    assert backend.requests() == []
    assert json.loads(m.serialize_trace_for_http({"when": dt.datetime(2024, 1, 1)})) == {"when": "2024-01-01T00:00:00"}
