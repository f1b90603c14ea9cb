"""stream_sse_events and SseEventIterator against the stand-in backend: the
request, the iterator's rules, a cross-check of the decoding with httpx-sse
on the same bytes, and the waits that release the interpreter lock."""

from __future__ import annotations

import base64
import json
import multiprocessing
import os
import random
import subprocess
import sys
import threading
import time

from pathlib import Path

import httpx
import httpx_sse
import pytest

import orvan_ai_py as m

sys.path.insert(0, str(Path(__file__).resolve().parent / "support"))
from threads import run_in_threads  # noqa: E402
from conftest import release_build_only  # noqa: E402

ROUTE = "GET /sse"


def serve(standin, pieces, hold=0.0, end="finish", status=200, route=ROUTE):
    """Scripts one event-stream answer made of `pieces` (bytes or str, or
    (delay, piece) pairs)."""
    chunks = []
    for p in pieces:
        delay, p = p if isinstance(p, tuple) else (0, p)
        data = p.encode() if isinstance(p, str) else p
        chunks.append({"b64": base64.b64encode(data).decode(), "delay": delay})
    standin.script({route: [{"status": status, "headers": [["Content-Type", "text/event-stream"]], "chunks": chunks,
                             "hold": hold, "end": end}]})
    return standin.base_url + route.split(" ", 1)[1]


# ---------------------------------------------------------------------------
# The request


def test_request_carries_exactly_the_callers_headers_and_body(standin):
    url = serve(standin, ["data: {}\n\n"], route="post /sse")
    it = m.stream_sse_events(url, headers={"X-Num": 5, "x-dup": "first", "X-DUP": "second", "Tab": "a\tb"},
                             method="post", json_payload={"b": 1, "a": [1, 2]}, timeout=5)
    assert list(it) == [{}]
    sent = standin.requests()[-1]
    assert sent["method"] == "post"
    assert sent["body"] == b'{"a":[1,2],"b":1}'
    names = [k for k, _ in sent["headers"]]
    assert ("x-num", "5") in [(k, v) for k, v in sent["headers"]]
    assert [v for k, v in sent["headers"] if k.lower() == "x-dup"] == ["second"]
    assert "X-DUP" not in names and "x-dup" in names
    assert sent["header_map"]["tab"] == "a\tb"
    assert sent["header_map"]["content-type"] == "application/json"
    # Nothing of the library's own (no Accept, no User-Agent): only what
    # HTTP itself needs besides the caller's.
    assert sorted(n.lower() for n in names) == ["content-length", "content-type", "host", "tab", "x-dup", "x-num"]

    url = serve(standin, ["data: {}\n\n"])
    list(m.stream_sse_events(url, headers={"content-type": "text/x"}, json_payload=[1]))
    assert standin.requests()[-1]["header_map"]["content-type"] == "text/x"
    list(m.stream_sse_events(url))
    assert [k.lower() for k, _ in standin.requests()[-1]["headers"]] == ["host"]
    list(m.stream_sse_events(url, headers={"ACCEPT": "text/event-stream"}))
    assert [(k.lower(), v) for k, v in standin.requests()[-1]["headers"] if k.lower() != "host"] == [
        ("accept", "text/event-stream")]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"headers": [("a", "b")]}, ValueError, "headers must be a dict"),
    ({"headers": {1: "x"}}, TypeError, None),
    ({"headers": {"bad name": "x"}}, ValueError, "invalid header name: bad name"),
    ({"headers": {"X-A": "line\nbreak"}}, ValueError, "invalid header value for X-A"),
    ({"headers": {"X-A": "nul\0"}}, ValueError, "invalid header value for X-A"),
    ({"method": "GE T"}, ValueError, "invalid HTTP method"),
    ({"method": ""}, ValueError, "invalid HTTP method"),
    ({"method": None}, TypeError, None),
    ({"json_payload": {"x": object()}}, ValueError, None),
    ({"timeout": -1}, ValueError, "timeout must be a finite, non-negative number of seconds, got -1"),
    ({"timeout": float("nan")}, ValueError, None),
    ({"timeout": 1e300}, ValueError, None),
])
def test_refusals_send_nothing(standin, kwargs, error, message):
    with pytest.raises(error) as e:
        m.stream_sse_events(standin.base_url + "/sse", **kwargs)
    if message:
        assert str(e.value) == message
    assert standin.requests() == []


def test_error_answers_raise_at_open(standin, kit):
    standin.script({ROUTE: [{"status": 404, "body": "x" * 300}]})
    with pytest.raises(kit.HTTPError) as e:
        m.stream_sse_events(standin.base_url + "/sse")
    assert str(e.value) == f"HTTP 404 for {standin.base_url}/sse: sse_stream_failed"
    assert (e.value.status, e.value.body_snippet) == (404, "x" * 200)
    with pytest.raises(kit.HTTPError):
        m.stream_sse_events("http://127.0.0.1:9/sse")


# ---------------------------------------------------------------------------
# The iterator


def test_payload_rules(standin):
    url = serve(standin, [
        "data: 5\n\ndata: \"s\"\n\ndata: [1]\n\ndata: null\n\ndata: not json\n\n",
        "data: {\"b\": 1,\ndata: \"a\": 2}\n\n",
        "event: other\nid: 3\ndata: {\"n\": 2}\n\n",
        "data: [DONE]x\n\n",
        "data: \t [DONE] \u3000\n\n",
        "data: {\"never\": true}\n\n",
    ])
    it = m.stream_sse_events(url)
    assert iter(it) is it
    first = next(it)
    assert first == {"a": 2, "b": 1} and list(first) == ["a", "b"]
    assert next(it) == {"n": 2}
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(TypeError, match="No constructor defined for SseEventIterator"):
        m.SseEventIterator()


NESTED_128 = '{"a":' * 127 + "1" + "}" * 127


def nested(depth, leaf):
    for _ in range(depth):
        leaf = {"a": leaf}
    return leaf


# Event data as the iterator reads it: keys in byte order at every level, the
# last of repeated keys, number forms at the edges of the integer types, the
# depth bound, and texts the parser refuses (skipped; None here).
@pytest.mark.parametrize("data, expected", [
    (' {"b": 1, "a": 2} ', {"a": 2, "b": 1}),
    ('{"a": 1, "a": 2}', {"a": 2}),
    ('{"é": 1, "z": 2, "ä": {"y": [1, 2.5, -0, -0.0, 1e2]}}',
     {"z": 2, "ä": {"y": [1, 2.5, 0, -0.0, 100.0]}, "é": 1}),
    ('{"k": "Шаг 完成 🚀", "Ключ": null, "日本": true, '
     '"emoji🚀": false}',
     {"emoji🚀": False, "k": "Шаг 完成 🚀", "Ключ": None,
      "日本": True}),
    ('{"big": 18446744073709551615, "bigger": 18446744073709551616, "neg": -9223372036854775808, '
     '"negger": -9223372036854775809}',
     {"big": 18446744073709551615, "bigger": 1.8446744073709552e19, "neg": -9223372036854775808,
      "negger": -9.223372036854776e18}),
    ('{"s": "\\ud83d\\ude00 \\u00e9\\n\\t\\"\\u0000"}', {"s": "😀 é\n\t\"\x00"}),
    ('{"x": "' + "é" * 5000 + '"}', {"x": "é" * 5000}),
    (NESTED_128, nested(127, 1)),
    ('{"a":' + NESTED_128 + "}", nested(128, 1)),
    ('{"a":{"a":' + NESTED_128 + "}}", None),
    ('{"huge": 1e400}', None),
    ('{"s": "\\ud800"}', None),
    ('{"a": 01}', None),
    ('{"a": NaN}', None),
    ('{"a": 1,}', None),
    ("{'a': 1}", None),
])
def test_event_data_to_dicts(standin, data, expected):
    url = serve(standin, [f"data: {data}\n\n", "data: {\"next\": 1}\n\n"])
    got = list(m.stream_sse_events(url))
    assert got == ([expected] if expected is not None else []) + [{"next": 1}]
    if expected is not None:
        assert list(got[0]) == list(expected)
        assert repr(got[0]) == repr(expected)  # -0.0 and int/float kinds too


def test_a_long_stream_read_at_once_loses_and_reorders_nothing(standin):
    # More events than the read-ahead queue holds arrive with the head.
    body = "".join(f"data: {{\"n\": {i}, \"t\": \"é😀\"}}\n\n" for i in range(5000))
    it = m.stream_sse_events(serve(standin, [body]))
    time.sleep(0.2)
    assert [e["n"] for e in it] == list(range(5000))


def test_a_stream_without_the_end_marker_ends_too(standin):
    assert list(m.stream_sse_events(serve(standin, ["data: {\"a\": 1}\n\ndata: {\"cut\": 1}"]))) == [{"a": 1}]


def test_error_items_raise_and_the_iteration_goes_on(standin, kit):
    it = m.stream_sse_events(serve(standin, [b"data: {\"a\": 1}\n\ndata: \xff\n\ndata: {\"b\": 2}\n\n"]))
    assert next(it) == {"a": 1}
    with pytest.raises(kit.ValidationError, match="^UTF8 error: invalid utf-8 sequence at byte 22$"):
        next(it)
    assert next(it) == {"b": 2}


def test_timeout_bounds_the_stream(standin, kit):
    it = m.stream_sse_events(serve(standin, ["data: {\"a\": 1}\n\n"], hold=10), timeout=0.5)
    started = time.monotonic()
    assert next(it) == {"a": 1}
    with pytest.raises(kit.ValidationError, match="^Transport error: "):
        next(it)
    assert 0.3 < time.monotonic() - started < 3
    with pytest.raises(StopIteration):
        next(it)


# ---------------------------------------------------------------------------
# Cross-check with httpx-sse on the same bytes

CORPUS = (
    "data: {\"n\": 1}\n\n"
    "data: {\"n\": 2,\r\ndata: \"s\": \"\u00e9\u20ac\U0001F600\"}\r\n\r\n"
    ": comment\rdata: {\"n\": 3}\r\r"
    "retry: 1500\nid: 7\nevent: tick\ndata: {\"n\": 4}\n\n"
    "data:\n\n"
    "data: [1, 2]\n\n"
    "data:{\"n\": 5}\n: a comment line\n\n"
    "data: {\"n\": 6, \"text\": \"line\\nbreak\"}\r\n\r\n"
    "data:  [DONE] \n\n"
    "data: {\"n\": 7}\n\n"
).encode()


def peer_payloads(url):
    """What httpx + httpx-sse make of the same answer."""
    out = []
    with httpx.Client() as client, httpx_sse.connect_sse(client, "GET", url) as source:
        for event in source.iter_sse():
            if event.data.strip() == "[DONE]":
                break
            try:
                value = json.loads(event.data)
            except ValueError:
                continue
            if isinstance(value, dict):
                out.append(value)
    return out


@pytest.mark.parametrize("seed", range(6))
def test_decoding_agrees_with_httpx_sse(standin, seed):
    rng = random.Random(seed)
    cuts = sorted(rng.sample(range(1, len(CORPUS)), 12))
    if seed == 0:  # splits inside a four-byte character and inside a CR LF pair
        start = CORPUS.index("\U0001F600".encode())
        cuts = sorted(set(cuts) | {start + 1, start + 3, CORPUS.index(b"\r\n") + 1})
    pieces = [CORPUS[a:b] for a, b in zip([0] + cuts, cuts + [len(CORPUS)])]
    url = serve(standin, [(0.002, p) for p in pieces])
    ours = list(m.stream_sse_events(url))
    assert ours == peer_payloads(url)
    assert [e["n"] for e in ours] == [1, 2, 3, 4, 5, 6]


def test_byte_order_mark_is_dropped_as_the_standard_says(standin):
    url = serve(standin, [b"\xef\xbb", b"\xbfdata: {\"first\": 1}\n\ndata: {\"second\": 2}\n\n"])
    assert list(m.stream_sse_events(url)) == [{"first": 1}, {"second": 2}]
    # httpx-sse keeps the mark as part of the first field name and so loses
    # the first event: a known difference, ours follows the standard.
    assert peer_payloads(url) == [{"second": 2}]


# Reads a whole stream in a process of its own and prints how far its peak
# memory rose: at the first item, once the read-ahead has run as far as it
# goes, and over the whole stream; then the items it read.
_MEMORY_CHILD = """
import json, sys, time
sys.modules["orvan_ai"] = None  # no kit: stream errors come as ValueError
import orvan_ai_py as m

def peak_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

warm, url = sys.argv[1:]
list(m.stream_sse_events(warm))
before = peak_kib()
it = m.stream_sse_events(url)
events, errors, last_error = 0, 0, None
def read_one():
    global events, errors, last_error
    try:
        next(it)
        events += 1
    except ValueError as e:
        errors += 1
        last_error = str(e)
time.sleep(1)  # the body has arrived; the read-ahead has done what it does
read_one()
at_first = peak_kib()
while True:
    try:
        read_one()
    except StopIteration:
        break
print(json.dumps({"at_first": at_first - before, "whole": peak_kib() - before,
                  "events": events, "errors": errors, "last_error": last_error}))
"""


@release_build_only
@pytest.mark.parametrize("unit, count, events, last_error", [
    (b"\xff\n\n", 1 << 20, 0, f"protocol error: UTF8 error: invalid utf-8 sequence at byte {3 * ((1 << 20) - 1)}"),
    (b"data:{}\n\n", (3 << 20) // 9, (3 << 20) // 9, None),
], ids=["errors", "events"])
def test_a_flood_of_tiny_items_costs_little_memory(standin, unit, count, events, last_error):
    # Megabytes of items of a few bytes each arrive at once, and the stream
    # stays open. What the connection buffered is decoded only as far as the
    # read-ahead holds, not into hundreds of thousands of items at once.
    piece = {"b64": base64.b64encode(unit * count).decode(), "delay": 0}
    standin.script({
        "GET /warm": [{"headers": [["Content-Type", "text/event-stream"]], "body": "data: {}\n\n"}],
        ROUTE: [{"headers": [["Content-Type", "text/event-stream"]], "chunks": [piece], "hold": 2}],
    })
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", _MEMORY_CHILD, standin.base_url + "/warm", standin.base_url + "/sse"],
                          capture_output=True, text=True, timeout=300, cwd="/", env=env)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert (got["events"], got["errors"], got["last_error"]) == (events, count - events, last_error)
    assert got["at_first"] < 60 * 1024, got
    assert got["whole"] < 60 * 1024, got


# ---------------------------------------------------------------------------
# Waiting without the interpreter lock


def test_next_releases_the_interpreter_lock_while_it_waits(standin):
    it = m.stream_sse_events(serve(standin, [(1.0, "data: {\"late\": true}\n\n")]))
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        time.sleep(0.05)
        before = counter[0]
        started = time.monotonic()
        assert next(it) == {"late": True}
        waited = time.monotonic() - started
        during = counter[0] - before
    finally:
        stop.set()
        spinner.join()
    assert waited > 0.8
    # A blocking call that kept the lock would let the spinner run only at
    # the switch interval; released, it runs freely.
    assert during > 200_000, during


def test_interrupted_next_loses_no_event(standin):
    it = m.stream_sse_events(serve(standin, [
        "data: {\"n\": 1}\n\n", (1.0, "data: {\"n\": 2}\n\n"), "data: {\"n\": 3}\n\n"]))
    assert next(it) == {"n": 1}
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        next(it)
    killer.wait()
    assert time.monotonic() - started < 0.9  # the event had not arrived yet
    assert list(it) == [{"n": 2}, {"n": 3}]


def test_threads_share_one_iterator_item_by_item(standin):
    pieces = [(0.001, f"data: {{\"n\": {i}}}\n\n") for i in range(200)]
    it = m.stream_sse_events(serve(standin, pieces))
    got = run_in_threads([lambda: [item["n"] for item in it]] * 4, timeout=30)
    assert sorted(n for g in got for n in g) == list(range(200))
    assert all(g == sorted(g) for g in got)


def test_dropping_an_iterator_closes_its_stream(standin):
    it = m.stream_sse_events(serve(standin, ["data: {\"a\": 1}\n\n"], hold=30))
    assert next(it) == {"a": 1}
    del it  # the read-ahead task is cancelled; nothing hangs
    it = m.stream_sse_events(serve(standin, ["data: {\"b\": 2}\n\n"]))
    assert list(it) == [{"b": 2}]


def _child_reads(it, url, queue):
    try:
        try:
            next(it)
            inherited = "read"
        except ValueError as e:
            inherited = str(e)
        queue.put((inherited, list(m.stream_sse_events(url))))
    except BaseException as e:  # noqa: BLE001 - reported to the parent
        queue.put(repr(e))


def test_iterators_after_fork(standin):
    url = serve(standin, ["data: {\"a\": 1}\n\n", (0.5, "data: {\"b\": 2}\n\n")])
    it = m.stream_sse_events(url)
    assert next(it) == {"a": 1}
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_child_reads, args=(it, url, queue))
    child.start()
    try:
        inherited, fresh = queue.get(timeout=20)
    finally:
        child.join(10)
    assert inherited == "the event stream was opened by another process; open a new one here"
    assert fresh == [{"a": 1}, {"b": 2}]
    assert list(it) == [{"b": 2}]  # the parent's stream is untouched


def test_interrupted_open_raises_at_once(standin):
    standin.script({ROUTE: [{"delay": 5, "status": 200, "headers": [["Content-Type", "text/event-stream"]],
                             "chunks": [{"b64": base64.b64encode(b"data: {}\n\n").decode(), "delay": 0}]}]})
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        m.stream_sse_events(standin.base_url + "/sse")
    killer.wait()
    assert time.monotonic() - started < 3  # the head had not arrived yet
    assert list(m.stream_sse_events(serve(standin, ["data: {\"after\": 1}\n\n"]))) == [{"after": 1}]
