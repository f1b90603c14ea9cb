"""StreamConfig, StreamEndpoints and JobStreamer against the stand-in backend."""

from __future__ import annotations

import json
import multiprocessing
import os
import subprocess
import sys
import threading
import time

import pytest

import orvan_ai_py as m

KEY = "sk-stream"


def streamer(standin, job_id="j1", endpoints=None, config=None):
    return m.JobStreamer(standin.base_url + "//", KEY, job_id, endpoints=endpoints, config=config)


def targets(standin):
    return [r["target"] for r in standin.requests()]


def quick(config=None):
    """The config (default: StreamConfig()) with a short poll interval."""
    config = config or m.StreamConfig()
    config.with_interval(0.01)
    return config


NOT_FOUND = {"status": 404, "json": {"detail": "not yet"}}


# ---------------------------------------------------------------------------
# Configuration and endpoint objects


def test_config_setters_check_their_arguments():
    c = m.StreamConfig()
    for bad in ("Events", " events", ""):
        with pytest.raises(ValueError, match="^unknown stream type$"):
            c.enable_stream(bad)
    assert c.enable_stream("events") is None and c.disable_stream("timeline") is None
    with pytest.raises(TypeError, match="levels"):
        c.with_levels("error")
    with pytest.raises(TypeError, match="levels"):
        c.with_levels(["error", 5])
    c.with_levels(("error", "error"))
    with pytest.raises(OverflowError):
        c.set_max_events_per_poll(-1)
    c.set_max_events_per_poll()
    for bad in (-0.5, float("nan"), float("inf"), 1e300):
        with pytest.raises(ValueError, match="^poll interval must be a finite, non-negative number of seconds"):
            c.with_interval(bad)
    c.with_interval(0)
    c.with_sample_rate(7.5)
    c.without_deduplication()
    assert isinstance(m.StreamConfig.all(), m.StreamConfig)


def test_endpoint_objects():
    learning = m.StreamEndpoints.learning("j1")
    assert (learning.status, learning.timeline) == ("/learning/jobs/j1", "/learning/jobs/j1/timeline")
    pl = m.StreamEndpoints.prompt_learning("j1")
    assert (pl.events, pl.timeline) == ("/api/v1/offline/jobs/j1/events", None)
    assert pl.events_stream_url() == "/api/v1/offline/jobs/j1/events/stream"
    assert m.StreamEndpoints().events_stream_url() is None
    custom = m.StreamEndpoints.custom(events="/e")
    assert (custom.status, custom.events_stream_url()) == (None, "/e/stream")
    assert m.StreamEndpoints.custom().events is None
    custom.with_status_strict("/a")
    custom.with_status_strict("/b")
    assert custom.status is None
    assert m.StreamEndpoints.sft("a/b?c").status == "/sft/jobs/a%2Fb%3Fc"
    assert m.StreamEndpoints.graph_optimization("g").metrics == "/graphs/optimization/jobs/g/metrics"


# ---------------------------------------------------------------------------
# Polling


def test_events_cursor_filters_and_cap(standin):
    base = "/learning/jobs/j1/events"
    standin.script({f"GET {base}": [
        {"json": {"events": [{"seq": 3, "type": "a", "level": "info"}, {"seq": 4, "type": "sft.loss"},
                             {"type": "b"}, {"seq": 7, "type": "c"}, {"seq": 8, "type": "d"}]}},
        {"json": [{"seq": 9, "type": "e"}]},
    ]})
    config = m.StreamConfig()
    config.set_max_events_per_poll(3)
    s = streamer(standin, config=config)
    config.set_max_events_per_poll(None)  # copied at construction: no effect
    first = s.poll_events()
    assert [(e["seq"], e["event_type"]) for e in first] == [(3, "a"), (0, "b"), (7, "c")]
    assert list(first[0]) == ["stream_type", "timestamp", "job_id", "data", "seq", "step", "phase", "event_type",
                              "level"]
    assert first[0]["level"] == "info" and first[1]["level"] is None and first[0]["job_id"] == "j1"
    assert [e["seq"] for e in s.poll_events()] == [9]
    assert targets(standin) == [base, base + "?since_seq=7"]


def test_status_fallback_chain_and_errors(standin):
    standin.script({"GET /second": [{"json": {"status": "running", "b": 1, "a": 2}}],
                    "GET /broken": [{"status": 500, "body": "boom"}]})
    e = m.StreamEndpoints.custom(status="/first")
    e.with_status_strict("/second")
    e.with_status_strict("/never")
    s = streamer(standin, endpoints=e)
    status = s.poll_status()
    assert status == {"a": 2, "b": 1, "status": "running"} and list(status) == ["a", "b", "status"]
    assert targets(standin) == ["/first", "/second"]

    broken = m.StreamEndpoints.custom(status="/broken")
    broken.with_status_strict("/second")
    with pytest.raises(ValueError, match="^HTTP 500 for .*/broken: request_failed"):
        streamer(standin, endpoints=broken).poll_status()
    assert targets(standin)[-1] == "/broken"
    assert streamer(standin, endpoints=m.StreamEndpoints.custom(status="/nowhere")).poll_status() is None
    assert streamer(standin, endpoints=m.StreamEndpoints()).poll_status() is None


# Caller paths with dot segments are sent, not refused. The HTTP layer reads
# every URL as browsers do, so what reaches the server is the path the URL
# names once its dot segments are resolved against the base URL's path.
@pytest.mark.parametrize("path, target", [
    ("./", "/pre/fix/"),
    ("../", "/pre/"),
    ("/a/./b", "/pre/fix/a/b"),
    ("/a/../b", "/pre/fix/b"),
    ("a/%2e%2E/b", "/pre/fix/b"),
    ("/a/b/..", "/pre/fix/a/"),
    ("/a/.b/c..d/...", "/pre/fix/a/.b/c..d/..."),
])
def test_caller_paths_with_dot_segments_are_sent(standin, path, target):
    standin.script({f"GET {target}": [{"json": {"status": "running", "events": [{"seq": 1, "type": "t"}]}}]})
    base = standin.base_url + "/pre/fix"
    primary = m.JobStreamer(base, KEY, "j1", endpoints=m.StreamEndpoints.custom(status=path, events=path))
    assert primary.poll_status()["status"] == "running"
    assert [e["seq"] for e in primary.poll_events()] == [1]
    fallbacks = m.StreamEndpoints.custom(status="/missing", events="/missing")
    fallbacks.with_status_strict(path)
    fallbacks.with_event_strict(path)
    assert (fallbacks.status, fallbacks.events) == ("/missing", "/missing")
    second = m.JobStreamer(base, KEY, "j1", endpoints=fallbacks)
    assert second.poll_status()["status"] == "running"
    assert len(second.poll_events()) == 1
    assert targets(standin) == [target, target, "/pre/fix/missing", target, "/pre/fix/missing", target]


# A path built from an id that names no job is given out nowhere, not even
# as the event stream's: for ".." it would name another resource.
@pytest.mark.parametrize("build, events", [
    (m.StreamEndpoints.learning, "/learning/jobs/j1/events"),
    (m.StreamEndpoints.prompt_learning, "/api/v1/offline/jobs/j1/events"),
    (m.StreamEndpoints.sft, "/sft/jobs/j1/events"),
    (m.StreamEndpoints.graph_optimization, "/graphs/optimization/jobs/j1/events"),
], ids=["learning", "prompt_learning", "sft", "graph_optimization"])
def test_no_event_stream_path_from_a_refused_job_id(build, events):
    for job_id in ("", ".", ".."):
        e = build(job_id)
        with pytest.raises(ValueError) as err:
            e.events_stream_url()
        assert str(err.value) == f'invalid input: invalid job id "{job_id}": it names no job'
    assert build("j1").events_stream_url() == events + "/stream"
    assert m.StreamEndpoints.custom(status="/s").events_stream_url() is None


@pytest.mark.parametrize("job_id", ["", ".", ".."])
@pytest.mark.parametrize("make", [
    lambda job_id: {"job_id": job_id},
    lambda job_id: {"job_id": "j1", "endpoints": m.StreamEndpoints.prompt_learning(job_id)},
    lambda job_id: {"job_id": "j1", "endpoints": m.StreamEndpoints.sft(job_id)},
], ids=["learning", "prompt_learning", "sft"])
def test_job_ids_that_name_no_job_are_refused(standin, job_id, make):
    s = m.JobStreamer(standin.base_url, KEY, config=quick(m.StreamConfig.all()), **make(job_id))
    for call in (s.poll_status, s.poll_events, s.poll_metrics, s.stream_until_terminal):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == f'invalid input: invalid job id "{job_id}": it names no job'
    assert standin.requests() == []
    # Under the caller's own paths the id is only a name.
    standin.script({"GET /s": [{"json": {"status": "succeeded"}}]})
    own = m.JobStreamer(standin.base_url, KEY, job_id, endpoints=m.StreamEndpoints.custom(status="/s"))
    assert own.stream_until_terminal() == {"status": "succeeded"}


# Only the paths built from a refused id are left out: the caller's own
# fallbacks after them are tried in order, and within the rounds a stream
# left with no path (metrics, timeline) yields nothing.
@pytest.mark.parametrize("job_id", ["", ".", ".."])
@pytest.mark.parametrize("build", [m.StreamEndpoints.learning, m.StreamEndpoints.prompt_learning,
                                   m.StreamEndpoints.sft], ids=["learning", "prompt_learning", "sft"])
def test_a_refused_job_id_leaves_the_callers_own_paths(standin, job_id, build):
    standin.script({"GET /own/status": [{"json": {"status": "running"}}, {"json": {"status": "running"}},
                                        {"json": {"status": "succeeded", "n": 3}}],
                    "GET /own/events": [{"json": {"events": [{"seq": 4, "type": "t"}]}}, {"json": {"events": []}}]})
    e = build(job_id)
    e.with_status_strict("/missing")
    e.with_status_strict("/own/status")
    e.with_event_strict("/own/events")
    s = m.JobStreamer(standin.base_url, KEY, "j1", endpoints=e, config=quick(m.StreamConfig.all()))
    assert s.poll_status() == {"status": "running"}
    assert [(ev["seq"], ev["event_type"]) for ev in s.poll_events()] == [(4, "t")]
    with pytest.raises(ValueError) as err:
        s.poll_metrics()  # no path of the caller's: refused at once
    assert str(err.value) == f'invalid input: invalid job id "{job_id}": it names no job'
    assert s.stream_until_terminal() == {"n": 3, "status": "succeeded"}
    assert targets(standin) == ["/missing", "/own/status", "/own/events",
                                "/missing", "/own/status", "/own/events?since_seq=4",
                                "/missing", "/own/status"]


def test_disabled_streams_send_nothing(standin):
    s = streamer(standin, config=m.StreamConfig.minimal())
    assert s.poll_events() == [] and s.poll_metrics() == []
    assert standin.requests() == []


def test_metrics(standin):
    standin.script({"GET /learning/jobs/j1/metrics": [
        {"json": {"points": [{"name": "loss", "step": 2, "value": 0.5}, {"step": "3"}]}}]})
    points = streamer(standin).poll_metrics()
    assert [(p["stream_type"], p["step"], p["seq"]) for p in points] == [("metrics", 2, None), ("metrics", 0, None)]


@pytest.mark.parametrize("word, ends", [("succeeded", True), ("paused", True), ("canceled", True), ("error", True),
                                        ("Succeeded", False), ("running", False)])
def test_terminal_words(standin, word, ends):
    standin.script({"GET /s": [{"json": {"status": word}}, {"json": {"status": "failed", "n": 2}}]})
    config = m.StreamConfig.minimal()
    config.with_interval(0.01)
    final = streamer(standin, endpoints=m.StreamEndpoints.custom(status="/s"), config=config).stream_until_terminal()
    assert final == ({"status": word} if ends else {"n": 2, "status": "failed"})


@pytest.mark.parametrize("answers", [
    [NOT_FOUND] * 3 + [{"json": {"status": "succeeded"}}],
    # Just under the bound, then an answered round resets the count.
    [NOT_FOUND] * 9 + [{"json": {"status": "running"}}] + [NOT_FOUND] * 9 + [{"json": {"status": "succeeded"}}],
])
def test_status_paths_that_answer_only_after_some_rounds(standin, answers):
    standin.script({"GET /learning/jobs/j1": answers})
    assert streamer(standin, config=quick()).stream_until_terminal() == {"status": "succeeded"}
    sent = targets(standin)
    assert sent.count("/learning/jobs/j1") == len(answers)
    # A round without a status answer goes on with the other streams.
    assert sent[:5] == ["/learning/jobs/j1", "/learning/jobs/j1/events", "/learning/jobs/j1/metrics",
                        "/learning/jobs/j1/timeline", "/learning/jobs/j1"]


# The primary status path of a refused job id is neither sent nor named.
@pytest.mark.parametrize("endpoints, own", [(lambda: m.StreamEndpoints.custom(status="/first"), ["/second"]),
                                            (lambda: m.StreamEndpoints.learning(".."), ["/first", "/second"])],
                         ids=["custom", "refused_id"])
def test_stream_until_terminal_gives_up_on_status_paths_that_never_answer(standin, endpoints, own):
    e = endpoints()
    for path in own:
        e.with_status_strict(path)
    started = time.monotonic()
    with pytest.raises(ValueError) as err:
        streamer(standin, endpoints=e, config=quick(m.StreamConfig.minimal())).stream_until_terminal()
    assert time.monotonic() - started < 10
    assert str(err.value) == "invalid input: no status path of job j1 answered in 10 rounds in a row (404 from " \
                             "/first, /second)"
    assert targets(standin) == ["/first", "/second"] * 10
    with pytest.raises(ValueError, match="^invalid input: job j1 has no status path$"):
        streamer(standin, endpoints=m.StreamEndpoints(), config=quick()).stream_until_terminal()
    assert len(standin.requests()) == 20


def test_a_simulated_job_streamed_to_its_end(standin):
    standin.job_settings(step_secs=0.01, generations=2)
    client = m.OrvanClient(KEY, standin.base_url)
    job = client.submit_job_raw({"kind": "k"})
    config = m.StreamConfig()
    config.with_interval(0.01)
    s = streamer(standin, job, endpoints=m.StreamEndpoints.prompt_learning(job), config=config)
    final = s.stream_until_terminal()
    assert final["status"] == "succeeded" and final["candidates_evaluated"] == 4
    requests = targets(standin)
    assert f"/api/v1/offline/jobs/{job}/metrics" in requests
    assert any("events?since_seq=" in t for t in requests)


def siphash13(data: bytes) -> int:
    """The hash CPython 3.11 and later give bytes with PYTHONHASHSEED=0 (SipHash-1-3,
    zero key), as an unsigned 64-bit value; earlier interpreters use SipHash-2-4."""
    mask = 2**64 - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def rounds(n):
        for _ in range(n):
            v[0] = (v[0] + v[1]) & mask; v[1] = rotl(v[1], 13) ^ v[0]; v[0] = rotl(v[0], 32)  # noqa: E702
            v[2] = (v[2] + v[3]) & mask; v[3] = rotl(v[3], 16) ^ v[2]  # noqa: E702
            v[0] = (v[0] + v[3]) & mask; v[3] = rotl(v[3], 21) ^ v[0]  # noqa: E702
            v[2] = (v[2] + v[1]) & mask; v[1] = rotl(v[1], 17) ^ v[2]; v[2] = rotl(v[2], 32)  # noqa: E702

    if not data:
        return 0  # CPython's special case
    tail = len(data) % 8
    words = [int.from_bytes(data[i:i + 8], "little") for i in range(0, len(data) - tail, 8)]
    words.append(int.from_bytes(data[len(data) - tail:], "little") | (len(data) & 0xFF) << 56)
    for word in words:
        v[3] ^= word
        rounds(1)
        v[0] ^= word
    v[2] ^= 0xFF
    rounds(3)
    h = v[0] ^ v[1] ^ v[2] ^ v[3]
    return mask - 1 if h == mask else h  # -1 is the interpreter's error value, so it becomes -2


# hash() of these bytes under CPython 3.11 with PYTHONHASHSEED=0, modulo 2**64.
@pytest.mark.parametrize("data, expected", [
    (b"\xff", 3476900567878811119),
    (b"01234567", 15725952933250624710),
    (b'{"level":"info","seq":1,"tag":"n1","type":"t","value":0.5}\xff', 2200104931206067058),
])
def test_siphash13_reference(data, expected):
    assert siphash13(data) == expected


def test_sampling_matches_cpython_bytes_hash(standin):
    events = [{"seq": i, "type": "t", "value": i * 0.5, "tag": f"n{i % 7}", "level": "info"} for i in range(1, 301)]
    standin.script({"GET /learning/jobs/j1/events": [{"json": {"events": events}}]})
    rate = 0.4
    limit = int(rate * 2**64)
    expected = [e["seq"] for e in events
                if siphash13(json.dumps(e, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
                             + b"\xff") <= limit]
    assert 60 < len(expected) < 180
    config = m.StreamConfig.all()
    config.with_sample_rate(rate)
    assert [e["seq"] for e in streamer(standin, config=config).poll_events()] == expected
    none = m.StreamConfig.all()
    none.with_sample_rate(float("nan"))  # not below 1.0: every event
    assert len(streamer(standin, config=none).poll_events()) == 300


def test_deduplication_does_not_change_the_lists(standin):
    standin.script({"GET /learning/jobs/j1/events": [{"json": [{"type": "x"}, {"type": "y"}]}]})
    off = m.StreamConfig()
    off.without_deduplication()
    assert streamer(standin).poll_events()[1]["event_type"] == "y"
    assert [e["event_type"] for e in streamer(standin, config=off).poll_events()] == ["x", "y"]


def test_wrong_argument_classes(standin):
    with pytest.raises(TypeError, match="endpoints"):
        m.JobStreamer("http://x", "k", "j", endpoints=m.StreamConfig())
    with pytest.raises(TypeError, match="config"):
        m.JobStreamer("http://x", "k", "j", config={"sample_rate": 1})


# ---------------------------------------------------------------------------
# Threads, signals, fork


def test_streamer_made_in_one_thread_used_in_another(standin):
    standin.script({"GET /learning/jobs/j1": [{"json": {"status": "running"}}]})
    made = []
    t = threading.Thread(target=lambda: made.append(streamer(standin)))
    t.start()
    t.join(10)
    out = []
    t = threading.Thread(target=lambda: out.append(made[0].poll_status()))
    t.start()
    t.join(10)
    assert out == [{"status": "running"}]
    assert made[0].poll_status() == {"status": "running"}


def test_sigint_interrupts_stream_until_terminal(standin):
    standin.script({"GET /learning/jobs/j1": [{"json": {"status": "running"}}]})
    config = m.StreamConfig.minimal()
    config.with_interval(30)
    s = streamer(standin, config=config)
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        s.stream_until_terminal()
    killer.wait()
    assert time.monotonic() - started < 2
    assert s.poll_status() == {"status": "running"}


def _child_poll(s, queue):
    try:
        queue.put(s.poll_status())
    except BaseException as e:  # noqa: BLE001 - reported to the parent
        queue.put(repr(e))


def test_streamer_in_a_forked_child(standin):
    standin.script({"GET /learning/jobs/j1": [{"json": {"status": "queued"}}]})
    s = streamer(standin)
    assert s.poll_status() == {"status": "queued"}
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_child_poll, args=(s, queue))
    child.start()
    try:
        assert queue.get(timeout=20) == {"status": "queued"}
    finally:
        child.join(10)
    assert child.exitcode == 0
