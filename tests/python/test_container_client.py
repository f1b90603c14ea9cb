"""ContainerClient, EnvClient and container_health_check against a stand-in
task app in its own process."""

from __future__ import annotations

import datetime
import json
import math
import multiprocessing
import os
import signal
import threading
import time

import pytest

import orvan_ai_py
from support.scripted_backend import ScriptedBackend, free_port
from support.taskapp_standin import TaskAppStandin

ContainerClient = orvan_ai_py.ContainerClient

CLIENT_ENV = ("ORVAN_X402_PRIVATE_KEY", "X402_PRIVATE_KEY", "ORVAN_USER_ID", "X_USER_ID", "ORVAN_ORG_ID",
              "X_ORG_ID", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in CLIENT_ENV:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="module")
def app_process():
    a = TaskAppStandin.start()
    yield a
    a.stop()


@pytest.fixture(scope="module")
def other_process():
    o = ScriptedBackend.start()
    yield o
    o.stop()


@pytest.fixture
def app(app_process):
    app_process.reset()
    return app_process


@pytest.fixture
def other(other_process):
    other_process.reset()
    return other_process


REQUEST = {"trace_correlation_id": "tc-1", "env": {"env_name": "grid", "seed": -5}, "policy": {"config": {"b": 1, "a": 2}}}


def test_routes_bodies_and_typed_results(app):
    c = ContainerClient(app.base_url + "//", "sk-1")
    assert c.base_url == app.base_url
    assert c.health() == {"healthy": True, "auth": None, "version": "1.0"}
    info = c.info()
    assert list(info) == ["service", "dataset", "rubrics", "inference", "limits"]
    assert info["dataset"] == {"id": "d", "name": None, "version": None, "splits": ["train"], "default_split": None,
                               "description": None}
    (task,) = c.task_info()
    assert list(task) == ["task", "dataset", "inference", "limits", "task_metadata"]
    assert task["task"] == {"id": "t1", "name": "Task one", "description": None, "version": None}
    c.task_info([-3, 7])
    c.task_info(())
    response = c.rollout(REQUEST)
    assert list(response) == ["trace_correlation_id", "reward_info", "trace", "artifact", "inference_url",
                              "success_status", "status_detail", "override_application_results"]
    assert response["reward_info"]["outcome_reward"] == 1.0
    assert c.done() == {"ok": True}
    env = c.env()
    assert env.step("grid", {"move": "up"}) == {"path": "/env/grid/step", "payload": {"move": "up"}}
    assert env.initialize("a/b", None)["path"] == "/env/a%2Fb/initialize"
    for bad in ("", ".."):
        with pytest.raises(ValueError, match=f"^invalid input: environment name cannot be '{bad}'$"):
            env.terminate(bad, {})
    assert c.get("health")["healthy"] is True
    assert c.post("/env/x/reset", [1, "two"])["payload"] == [1, "two"]

    reqs = app.requests()
    assert [r["target"] for r in reqs] == [
        "/health", "/info", "/task_info", "/task_info?seed=-3&seed=7", "/task_info", "/rollout", "/done",
        "/env/grid/step", "/env/a%2Fb/initialize", "/health", "/env/x/reset"]
    assert all(r["header_map"]["authorization"] == "Bearer sk-1" for r in reqs)
    # Neither identity headers nor payments go to a task app.
    assert not any(k.startswith("x-user") or k.startswith("x-org") for r in reqs for k in r["header_map"])
    rollout_req = reqs[5]
    assert rollout_req["header_map"]["content-type"] == "application/json"
    body = json.loads(rollout_req["body"], object_pairs_hook=lambda pairs: [k for k, _ in pairs])
    assert body == sorted(body) and len(body) == 12
    assert reqs[6]["body"] == b"{}"


def test_placeholder_and_empty_keys(app):
    ContainerClient(app.base_url).health()
    ContainerClient(app.base_url, "").health()
    with_placeholder, without = app.requests()
    assert with_placeholder["header_map"]["authorization"] == "Bearer no-auth"
    assert "authorization" not in without["header_map"]
    with pytest.raises(ValueError, match="^Failed to create HTTP client"):
        ContainerClient(app.base_url, "bad\nkey")


def test_key_goes_only_to_the_apps_own_origin(app, other):
    c = ContainerClient(app.base_url, "sk-own")
    other.script({"GET /x": [{"json": {"ok": 1}}]})
    assert c.get(other.url("/x")) == {"ok": 1}
    (elsewhere,) = other.requests()
    assert "authorization" not in elsewhere["header_map"]
    # Redirects: kept within the origin, dropped when the redirect leaves it.
    app.script({"GET /away": [{"status": 302, "headers": [["Location", other.url("/x")]]}],
                "GET /here": [{"status": 302, "headers": [["Location", "/health"]]}]})
    c.get("/away")
    assert "authorization" not in other.requests()[-1]["header_map"]
    c.get("/here")
    assert [r["header_map"].get("authorization") for r in app.requests()[-2:]] == ["Bearer sk-own"] * 2


def test_one_connection_serves_many_calls(app):
    c = ContainerClient(app.base_url)
    env = c.env()
    for _ in range(10):
        c.health()
        env.step("e", {})
    assert app.accepted() == 1


def test_failures_as_value_errors(app):
    c = ContainerClient(app.base_url)
    app.script({
        "GET /health": [{"status": 401, "json": {"detail": "no"}}, {"body": "not json"}, {"json": {"version": "1"}}],
        "GET /task_info": [{"json": {"taskset": None}}, {"json": [{"task": {"id": "x"}}]}, {"json": {"task": 5}}],
        "POST /done": [{"status": 204}],
    })
    with pytest.raises(ValueError, match=r"^HTTP 401 for http://127\.0\.0\.1:\d+/health: request_failed \| body"):
        c.health()
    with pytest.raises(ValueError, match="^protocol error: "):
        c.health()
    with pytest.raises(ValueError, match="^internal error: Failed to parse health response: missing field `healthy`$"):
        c.health()
    assert c.task_info() == []
    with pytest.raises(ValueError, match="^internal error: Failed to parse task_info array: missing field `name`$"):
        c.task_info()
    with pytest.raises(ValueError, match="^internal error: Failed to parse task_info: invalid type: integer `5`"):
        c.task_info()
    assert c.taskset_info() == {"task": 5}  # the last scripted answer, unread
    with pytest.raises(ValueError, match="^protocol error: "):
        c.done()
    refused = ContainerClient(f"http://127.0.0.1:{free_port()}")
    with pytest.raises(ValueError, match="^http error: "):
        refused.health()


# Each call that reads an answer body, with its route and a body that reads
# as a good answer for it.
BODY_READERS = [
    ("health", "GET /health", {"healthy": True}, lambda c: c.health()),
    ("info", "GET /info", {}, lambda c: c.info()),
    ("task_info", "GET /task_info", [], lambda c: c.task_info([1])),
    ("taskset_info", "GET /task_info", {}, lambda c: c.taskset_info()),
    ("rollout", "POST /rollout", {"trace_correlation_id": "tc-1", "reward_info": {"outcome_reward": 1}},
     lambda c: c.rollout(REQUEST)),
    ("done", "POST /done", {}, lambda c: c.done()),
    ("get", "GET /x", {}, lambda c: c.get("/x")),
    ("post", "POST /x", {}, lambda c: c.post("/x", {"a": 1})),
    ("env.step", "POST /env/e/step", {}, lambda c: c.env().step("e", {})),
]

INVALID_LENGTH = "^http error: Weird server reply: Invalid Content-Length: value$"


# Answer heads whose Content-Length cannot frame the body (n is the length
# of the body actually sent), with the error each must give.
@pytest.mark.parametrize("fields, message", [
    ("Content-Length: abc", INVALID_LENGTH),
    ("Content-Length: -1", INVALID_LENGTH),
    ("Content-Length: +{n}", INVALID_LENGTH),
    ("Content-Length: {n}e3", INVALID_LENGTH),
    ("Content-Length: {n}, {m}", INVALID_LENGTH),
    ("Content-Length: {m}\r\nContent-Length: {n}", INVALID_LENGTH),
    ("Content-Length: 99999999999999999999999", INVALID_LENGTH),
    ("Content-Length: {m}", r"^http error: Transferred a partial file: transfer closed with 40 bytes remaining"),
], ids=["letters", "negative", "plus-sign", "exponent", "list", "two-fields", "overflow", "more-than-arrives"])
def test_answers_whose_length_cannot_frame_the_body_fail(app, no_kit, fields, message):
    # Without the kit every client raises the ValueError form of the error.
    c = ContainerClient(app.base_url)
    for name, route, answer, call in BODY_READERS:
        body = json.dumps(answer)
        head = fields.format(n=len(body), m=len(body) + 40)
        app.script({route: [{"raw": f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{head}\r\n\r\n{body}"}]})
        with pytest.raises(ValueError, match=message):
            print(name, "read", call(c))
    # The backend's client refuses such answers too (an overlong length as
    # past its size limit).
    app.script({"GET /x": [{"raw": f"HTTP/1.1 200 OK\r\n{fields.format(n=2, m=42)}\r\n\r\n{{}}"}]})
    with pytest.raises(ValueError, match="^http error: "):
        orvan_ai_py.HttpClient(app.base_url, "k").get_json("/x")
    # A length given twice alike, or as a list of one value, frames the body.
    body = json.dumps({"healthy": True})
    for head in (f"Content-Length: {len(body)}, {len(body)}",
                 f"Content-Length: {len(body)}\r\nContent-Length: {len(body)}"):
        app.script({"GET /health": [{"raw": f"HTTP/1.1 200 OK\r\n{head}\r\n\r\n{body}"}]})
        assert c.health()["healthy"] is True


def test_arguments_are_checked_before_any_request(app):
    c = ContainerClient(app.base_url)
    with pytest.raises(ValueError, match="missing field `trace_correlation_id`"):
        c.rollout({})
    with pytest.raises(ValueError, match='^invalid type: string "x", expected a map$'):
        c.rollout("x")
    with pytest.raises(ValueError, match="dict keys must have type str"):
        c.rollout({**REQUEST, 1: 2})
    with pytest.raises(ValueError):
        c.post("/x", {"when": datetime.date(2024, 1, 1)})
    with pytest.raises(TypeError, match="seeds"):
        c.task_info("123")
    with pytest.raises(OverflowError):
        c.task_info([2**63])
    with pytest.raises(TypeError):
        orvan_ai_py.EnvClient()
    assert app.requests() == []


def test_answers_are_size_capped(app):
    app.script({"GET /big": [{"body": '"' + "x" * (64 << 20) + '"'}]})
    with pytest.raises(ValueError, match="^http error: response body exceeds 67108864 bytes"):
        ContainerClient(app.base_url).get("/big")


def test_wait_for_healthy(app):
    c = ContainerClient(app.base_url + "/")
    with pytest.raises(ValueError, match=rf"^timeout: Container at {app.base_url} did not become healthy within 0 seconds$"):
        c.wait_for_healthy(0, 1)
    assert app.requests() == []
    for bad in (-1.0, math.nan, math.inf, 2.0**64):
        with pytest.raises(ValueError, match="cannot convert float seconds to Duration"):
            c.wait_for_healthy(bad, 0.1)
        with pytest.raises(ValueError, match="cannot convert float seconds to Duration"):
            c.wait_for_healthy(1, bad)
    assert app.requests() == []
    app.script({"GET /health": [{"json": {"healthy": False}}, {"status": 500}, {"json": {"healthy": True}}]})
    c.wait_for_healthy(5.0, 0.05)
    assert len(app.requests()) == 3
    app.script({"GET /health": [{"json": {"healthy": False}}]})
    start = time.monotonic()
    with pytest.raises(ValueError, match="within 0.3 seconds$"):
        c.wait_for_healthy(0.3, 0.1)
    assert 0.3 <= time.monotonic() - start < 3


def test_health_probe_head_then_get(app):
    check = orvan_ai_py.container_health_check
    assert check(app.url("/health")) == {"ok": True, "status": 200}
    assert [r["method"] for r in app.requests()] == ["HEAD", "GET"]
    assert "authorization" not in app.requests()[0]["header_map"]
    app.reset()
    app.script({"HEAD /thing": [{"status": 204}]})
    assert check(app.url("/thing")) == {"ok": True, "status": 204}
    assert [r["method"] for r in app.requests()] == ["HEAD"]
    assert check(app.url("/missing")) == {"ok": False, "status": None}
    assert check(f"http://127.0.0.1:{free_port()}/") == {"ok": False, "status": None}
    assert check("not a url") == {"ok": False, "status": None}


def test_clients_work_from_other_threads_after_a_signal_and_in_a_forked_child(app):
    c = ContainerClient(app.base_url)
    results = []
    t = threading.Thread(target=lambda: results.append(c.health()["healthy"]))
    t.start()
    t.join()
    assert results == [True]

    class Interrupted(Exception):
        pass

    def on_alarm(signum, frame):
        raise Interrupted()

    app.script({"GET /slow": [{"delay": 5, "json": {}}]})
    old = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        start = time.monotonic()
        with pytest.raises(Interrupted):
            c.get("/slow")
        assert time.monotonic() - start < 3
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert c.health()["healthy"] is True

    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=lambda: queue.put(c.health()["healthy"]))
    child.start()
    assert queue.get(timeout=20) is True
    child.join(10)
    assert child.exitcode == 0
