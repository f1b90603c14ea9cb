"""OrvanClient against the stand-in backend: the bytes it sends, the errors
it raises, polling a job to its end, and use from threads, under signals
and after fork."""

from __future__ import annotations

import json
import multiprocessing
import os
import subprocess
import sys
import time
from collections import OrderedDict
from collections.abc import Mapping
from decimal import Decimal
from pathlib import Path

import pytest

import orvan_ai_py as m

sys.path.insert(0, str(Path(__file__).resolve().parent / "support"))
from threads import run_in_threads  # noqa: E402

KEY = "sk-test"
GEPA = {
    "container_url": "http://127.0.0.1:9/app",
    "env_name": " banking77 ",
    "policy": {"model": "gpt-4o-mini", "provider": "openai", "temperature": 0.25, "seed": 7, "a_extra": [1]},
    "gepa": {"generations": 2, "mutation_rate": 1, "train_seeds": [3, 1]},
}


def compact(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def expected_gepa_body(request: dict, kind: str = "gepa_offline") -> dict:
    """The create body built the way the backend expects it, independently."""
    written = {
        "algorithm": request.get("algorithm", "gepa"),
        "container_url": request["container_url"],
        "env_name": request["env_name"],
        "policy": dict(request["policy"]),
        "gepa": {"generations": 3, "population_size": 10, "mutation_rate": 0.1, "crossover_rate": 0.5,
                 "elite_count": 2, "train_seeds": [], "validation_seeds": [], **request["gepa"]},
    }
    written["gepa"]["mutation_rate"] = float(written["gepa"]["mutation_rate"])
    body = {k: v for k, v in written.items() if k != "algorithm"}
    body.update({"kind": kind, "technique": "discrete_optimization", "config_mode": "DEFAULT",
                 "system": {"name": request["env_name"].strip(), "reuse": True},
                 "config": {"prompt_learning": written}})
    return body


@pytest.fixture
def client(standin):
    return m.OrvanClient(KEY, standin.base_url)


def last_request(standin):
    return standin.requests()[-1]


# ---------------------------------------------------------------------------
# Construction


def test_construction_rules(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("ORVAN_API_KEY", raising=False)
    with pytest.raises(ValueError) as e:
        m.OrvanClient()
    assert str(e.value) == "authentication failed: ORVAN_API_KEY environment variable not set"
    with pytest.raises(ValueError):
        m.OrvanClient(base_url="http://x", timeout_secs=5)  # both ignored without a key
    with pytest.raises(TypeError, match="timeout_secs"):
        m.OrvanClient("k", "http://x", 2.5)
    with pytest.raises(OverflowError):
        m.OrvanClient("k", "http://x", -1)
    assert m.OrvanClient("k", "http://h:1/").base_url == "http://h:1/"
    with pytest.raises(ValueError, match="^internal error: failed to create HTTP client: invalid url: invalid api key"):
        m.OrvanClient("k\n", "http://x")
    monkeypatch.setenv("ORVAN_API_KEY", "sk-env")
    monkeypatch.setenv("ORVAN_BACKEND_URL", "")
    assert m.OrvanClient(base_url="http://ignored").base_url == ""


# ---------------------------------------------------------------------------
# What is sent


def test_typed_submissions_send_the_canonical_body(standin, client):
    job_id = client.submit_gepa(GEPA)
    assert job_id == "job-0001"
    sent = last_request(standin)
    assert (sent["method"], sent["target"]) == ("POST", "/api/v1/offline/jobs")
    assert sent["body"] == compact(expected_gepa_body(GEPA))
    headers = sent["header_map"]
    assert headers["authorization"] == f"Bearer {KEY}"
    assert headers["content-type"] == "application/json"
    assert "x-orvantunnel-worker-token" not in headers

    mipro = {"container_url": "u", "env_name": "e", "policy": {"model": "m", "provider": "p"}, "mipro": {},
             "container_worker_token": "tok\there"}
    client.submit_mipro(mipro)
    sent = last_request(standin)
    body = json.loads(sent["body"])
    assert body["kind"] == "mipro_offline"
    assert body["config"]["prompt_learning"]["mipro"] == {"iterations": 5, "num_candidates": 10,
                                                          "train_seeds": [], "validation_seeds": []}
    assert "container_worker_token" not in sent["body"].decode()
    assert sent["header_map"]["x-orvantunnel-worker-token"] == "tok\there"


def test_raw_submission_and_worker_tokens(standin, client):
    raw = {"algorithm": " GEPA ", "config_body": {"prompt_learning": {"x": 1}}, "overrides": {"o": 1}}
    client.submit_job_raw(raw, container_worker_token="")
    sent = last_request(standin)
    assert sent["body"] == compact({"config": {"prompt_learning": {"x": 1}}, "config_mode": "DEFAULT",
                                    "kind": "gepa_offline", "system": {"name": "sdk-gepa-offline", "reuse": True},
                                    "technique": "discrete_optimization"})
    assert sent["header_map"]["x-orvantunnel-worker-token"] == ""
    before = len(standin.requests())
    with pytest.raises(ValueError) as e:
        client.submit_job_raw({"kind": "k"}, container_worker_token="a\nb")
    assert str(e.value) == "validation error: invalid OrvanTunnel worker token"
    with pytest.raises(ValueError, match="^validation error: request kind is required"):
        client.submit_job_raw({"algorithm": "gepa2"})
    assert len(standin.requests()) == before


@pytest.mark.parametrize("request_value, message", [
    (object(), "invalid request: unsupported type object"),
    (b"kind", "invalid request: invalid type: byte array, expected any valid JSON value"),
    ({"kind": "k", 1: 2}, "invalid request: unexpected type: 'int' object cannot be converted to 'PyString'"),
    ({"kind": "k", "x": [1, complex(1, 2)]}, "invalid request: unsupported type complex"),
    ({"kind": "k", "x": {"y": Decimal("1.5")}}, "invalid request: unsupported type Decimal"),
    ({"kind": "k", "n": 2**64}, "invalid request: JSON number out of range"),
    ({"kind": "k\ud800"},
     "invalid request: 'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed"),
])
def test_raw_request_conversion_failures(standin, client, request_value, message):
    with pytest.raises(ValueError) as e:
        client.submit_job_raw(request_value, container_worker_token="t")
    assert type(e.value) is ValueError and str(e.value) == message
    assert standin.requests() == []


def test_raw_request_nested_beyond_the_bound_stays_a_recursion_error(standin, client):
    deep = "k"
    for _ in range(10_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        client.submit_job_raw({"kind": "k", "x": deep})
    assert standin.requests() == []


class Pairs(Mapping):
    """A mapping that may repeat a key."""

    def __init__(self, *pairs):
        self.pairs = pairs

    def __getitem__(self, key):
        return dict(self.pairs)[key]

    def __iter__(self):
        return iter(k for k, _ in self.pairs)

    def __len__(self):
        return len(self.pairs)

    def items(self):
        return list(self.pairs)


@pytest.mark.parametrize("request_value, message", [
    ({}, "invalid request: missing field `container_url`"),
    ({"container_url": "u", "policy": {"model": "m", "provider": "p"}, "gepa": {}},
     "invalid request: missing field `env_name`"),
    ({**GEPA, "gepa": {"generations": 3.0}}, "invalid request: invalid type: floating point `3.0`, expected i32"),
    ({**GEPA, "gepa": {"generations": None}}, "invalid request: invalid type: null, expected i32"),
    ({**GEPA, "gepa": {"train_seeds": "1,2"}}, 'invalid request: invalid type: string "1,2", expected a sequence'),
    ({**GEPA, 5: "x"}, "invalid request: dict keys must have type str"),
    ({**GEPA, "policy": [("model", "m")]}, "invalid request: invalid type: sequence, expected a map"),
    (Pairs(*GEPA.items(), ("env_name", "again")), "invalid request: duplicate field `env_name`"),
])
def test_typed_request_reading_failures(standin, client, request_value, message):
    with pytest.raises(ValueError) as e:
        client.submit_gepa(request_value)
    assert str(e.value) == message
    assert standin.requests() == []


def test_any_mapping_is_read_in_its_own_order(standin, client):
    request = OrderedDict(reversed(list(GEPA.items())))
    request["policy"] = Pairs(*GEPA["policy"].items())
    client.submit_gepa(request)
    assert last_request(standin)["body"] == compact(expected_gepa_body(GEPA))


def test_status_changes_send_reason_and_status(standin, client):
    job_id = client.submit_job_raw({"kind": "k"})
    assert client.pause_job(job_id) is None
    client.resume_job(job_id, reason="go on")
    client.cancel_job(job_id, 'enough "now"')
    bodies = [r["body"] for r in standin.requests()[1:]]
    assert bodies == [b'{"reason":null,"status":"paused"}', b'{"reason":"go on","status":"running"}',
                      b'{"reason":"enough \\"now\\"","status":"cancelled"}']
    assert [r["method"] for r in standin.requests()[1:]] == ["PATCH"] * 3
    assert client.get_job_status(job_id)["status"] == "cancelled"


def test_job_ids_are_one_path_segment(standin, client):
    standin.script({"GET /api/v1/offline/jobs/a%2Fb%3Fc%20d": [{"json": {"status": "queued"}}]})
    assert client.get_job_status("a/b?c d") == {"job_id": "a/b?c d", "status": "queued"}
    assert last_request(standin)["target"] == "/api/v1/offline/jobs/a%2Fb%3Fc%20d"
    for bad in ("", ".", ".."):
        with pytest.raises(ValueError, match="^invalid input: invalid job id"):
            client.get_job_status(bad)
    assert len(standin.requests()) == 1


def test_status_dictionary_leaves_absent_fields_out(standin, client):
    standin.script({"GET /api/v1/offline/jobs/j1": [
        {"json": {"status": "RUNNING", "sensor_frames": [], "lever_versions": {}, "extra": 1}},
        {"json": {"job_id": "other", "status": "succeeded", "best_reward": 1, "best_candidate": {"b": 1, "a": 2},
                  "sensor_frames": [{"f": 1}], "lever_versions": {"x": 3}, "best_lever_version": 3,
                  "error": "none", "generations_completed": 4, "candidates_evaluated": 9}},
    ]})
    assert client.get_job_status("j1") == {"job_id": "j1", "status": "running"}
    full = client.get_job_status("j1")
    assert list(full) == ["job_id", "status", "best_reward", "best_candidate", "sensor_frames", "lever_versions",
                          "best_lever_version", "error", "generations_completed", "candidates_evaluated"]
    assert full["best_reward"] == 1.0 and isinstance(full["best_reward"], float)
    assert list(full["best_candidate"]) == ["a", "b"]


# ---------------------------------------------------------------------------
# Errors


def test_error_mapping_table(standin, client):
    url = standin.base_url + "/api/v1/offline/jobs/j"
    limit_body = {"detail": {"message": "slow down", "limit": 10, "current": 11,
                             "tier": "free", "retry_after_seconds": 30, "upgrade_url": "https://u"}}
    cases = [
        ({"status": 401, "body": "nope"},
         f"authentication failed: authentication failed: HTTP 401 for {url}: request_failed | body[0:200]=nope"),
        ({"status": 403, "body": ""},
         f"authentication failed: authentication failed: HTTP 403 for {url}: request_failed | body[0:200]="),
        ({"status": 404, "json": {"detail": "job not found"}},
         f'HTTP 404 for {url}: request_failed | body[0:200]={{"detail": "job not found"}}'),
        ({"status": 429, "json": limit_body}, "Rate limit exceeded: slow down (11/10) for tier 'free'. Upgrade at "),
        ({"status": 429, "body": "busy"}, "protocol error: Corrupted HTTP 429 rate-limit payload for api 'jobs': "),
        ({"status": 500, "body": "x" * 300}, f"HTTP 500 for {url}: request_failed | body[0:200]={'x' * 200}"),
        ({"body": "<html>"}, "internal error: json parse error: "),
        ({"body": ""}, "internal error: json parse error: "),
        ({"json": {"state": "running"}}, "protocol error: missing required field: status"),
        # Nesting is bounded: a deep answer is refused, not followed down.
        ({"body": "[" * 100_000 + "]" * 100_000}, "internal error: json parse error: recursion limit exceeded"),
    ]
    for answer, message in cases:
        standin.script({"GET /api/v1/offline/jobs/j": [answer]})
        with pytest.raises(ValueError) as e:
            client.get_job_status("j")
        assert str(e.value).startswith(message), (answer, str(e.value))
    standin.script({"POST /api/v1/offline/jobs": [{"body": "<html>"}], "PATCH /api/v1/offline/jobs/j": [{"body": ""}]})
    with pytest.raises(ValueError, match="^internal error: invalid JSON response: "):
        client.submit_job_raw({"kind": "k"})
    with pytest.raises(ValueError, match="^internal error: json parse error: "):
        client.submit_gepa(GEPA)
    with pytest.raises(ValueError, match="^internal error: json parse error: "):
        client.pause_job("j")
    with pytest.raises(ValueError, match="^http error: "):
        m.OrvanClient(KEY, "http://127.0.0.1:9").get_job_status("j")


def test_an_unknown_status_is_quoted_with_its_controls_escaped(standin, client):
    standin.script({"GET /api/v1/offline/jobs/j": [{"json": {"status": "\x1b[2J\x07evil\r\nforged line"}}]})
    with pytest.raises(ValueError) as e:
        client.get_job_status("j")
    assert str(e.value) == "protocol error: invalid job status: \\u{1b}[2J\\u{7}evil\\r\\nforged line"


# ---------------------------------------------------------------------------
# Polling to the end


def status_script(*answers):
    return {"GET /api/v1/offline/jobs/j": [a if "status" in a and isinstance(a["status"], int) else {"json": a}
                                           for a in answers]}


def arrival_gaps(standin):
    times = [r["t"] for r in standin.requests()]
    return [b - a for a, b in zip(times, times[1:])]


def test_poll_spacing_follows_the_interval_and_the_backoff(standin, client):
    standin.script(status_script({"status": "queued"}, {"status": "running"}, {"status": 500}, {"status": 500},
                                 {"status": "succeeded", "best_reward": 0.5}))
    result = client.poll_job("j", timeout_secs=20, interval_secs=0.1)
    assert result == {"job_id": "j", "status": "succeeded", "best_reward": 0.5}
    gaps = arrival_gaps(standin)
    expected = [0.1, 0.1, 0.1, 0.2]  # success: the base; errors: base x 1, 2
    assert len(gaps) == len(expected)
    for got, want in zip(gaps, expected):
        assert want - 0.005 <= got < want + 0.15, gaps


@pytest.mark.parametrize("answer, line", [
    ({"status": "paused"}, "[orvan_ai_core] Job j is paused\n"),
    ({"status": "failed"}, "[orvan_ai_core] Job j FAILED: unknown\n"),
    ({"status": "failed", "error": "boom"}, "[orvan_ai_core] Job j FAILED: boom\n"),
    ({"status": "failed", "error": "ошибка 日本 😀 \x85"}, "[orvan_ai_core] Job j FAILED: ошибка 日本 😀 \\u{85}\n"),
    ({"status": "canceled"}, "[orvan_ai_core] Job j was cancelled\n"),
    ({"status": "succeeded"}, ""),
])
def test_poll_ends_on_every_final_status(standin, client, capfd, answer, line):
    standin.script(status_script(answer))
    assert client.poll_job("j", 5, 0.01)["status"] == answer["status"].replace("canceled", "cancelled")
    assert capfd.readouterr().err == line


def test_poll_timeouts(standin, client):
    for bad in (-1.0, float("nan"), float("inf"), 1e300):
        with pytest.raises(ValueError, match="^invalid input: timeout_secs must be a finite, non-negative number"):
            client.poll_job("j", bad, 1)
    with pytest.raises(ValueError) as e:
        client.poll_job("j", 0)
    assert str(e.value) == "timeout: job j did not complete within 0 seconds"
    assert standin.requests() == []
    standin.script(status_script({"status": "running"}))
    started = time.monotonic()
    with pytest.raises(ValueError) as e:
        client.poll_job("j", 0.3, interval_secs=float("inf"))
    assert str(e.value) == "timeout: job j did not complete within 0 seconds"
    assert time.monotonic() - started < 2
    # A NaN or negative interval reads without pause until the deadline.
    standin.script(status_script({"status": "running"}, {"status": "running"}, {"status": "succeeded"}))
    assert client.poll_job("j", 5, float("nan"))["status"] == "succeeded"


@pytest.mark.parametrize("job_id", ["", ".", ".."])
def test_poll_refuses_an_id_that_names_no_job_at_once(standin, client, job_id):
    started = time.monotonic()
    with pytest.raises(ValueError) as e:
        client.poll_job(job_id, 60, 0.5)  # retried, the refusal would take 47 s of backoff
    assert time.monotonic() - started < 5
    assert type(e.value) is ValueError and str(e.value) == f'invalid input: invalid job id "{job_id}": it names no job'
    assert standin.requests() == []


def test_poll_counts_consecutive_errors(standin, client):
    standin.script(status_script(*([{"status": 502}] * 9), {"status": "succeeded"}))
    assert client.poll_job("j", 20, 0.001)["status"] == "succeeded"
    standin.script(status_script({"status": 503}))
    with pytest.raises(ValueError) as e:
        client.poll_job("j", 20, 0.001)
    assert str(e.value).startswith("internal error: too many consecutive errors polling job j: HTTP 503 for ")


def test_simulated_job_runs_to_its_end(standin, client):
    standin.job_settings(step_secs=0.01, generations=2)
    job_id = client.submit_gepa(GEPA)
    result = client.poll_job(job_id, 20, 0.02)
    assert result["status"] == "succeeded"
    assert result["generations_completed"] == 2 and result["candidates_evaluated"] == 4
    assert standin.jobs()[job_id]["body"] == json.loads(compact(expected_gepa_body(GEPA)))


# ---------------------------------------------------------------------------
# Threads, signals, fork


def test_one_client_from_several_threads(standin, client):
    def work(i):
        return client.get_job_status(client.submit_job_raw({"kind": "k", "n": i}))["job_id"]

    results = run_in_threads([lambda i=i: work(i) for i in range(6)])
    assert sorted(results) == [f"job-{i:04d}" for i in range(1, 7)]


def test_sigint_interrupts_a_poll_and_the_client_stays_usable(standin, client):
    standin.script(status_script({"status": "running"}))
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        client.poll_job("j", 60, 30)  # asleep between two reads when the signal comes
    killer.wait()
    assert time.monotonic() - started < 2
    assert client.get_job_status("j")["status"] == "running"


def _child(client, queue):
    try:
        queue.put(client.get_job_status("j")["status"])
    except BaseException as e:  # noqa: BLE001 - reported to the parent
        queue.put(repr(e))


def test_client_in_a_forked_child(standin, client):
    standin.script(status_script({"status": "queued"}))
    assert client.get_job_status("j")["status"] == "queued"
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_child, args=(client, queue))
    child.start()
    try:
        assert queue.get(timeout=20) == "queued"
    finally:
        child.join(10)
    assert child.exitcode == 0
    assert client.get_job_status("j")["status"] == "queued"
