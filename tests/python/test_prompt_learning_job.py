"""PromptLearningJob against the stand-in backend: construction, the job
operations, and streaming a run into the job's tracker with its progress
lines on standard error, the mirrored-host fallback of the final status and
the status that a failed lookup leaves; then the job from other threads,
after a signal and in a forked child."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from urllib.parse import quote, urlsplit

import orvan_ai_py as m
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "support"))
from threads import run_in_fork, run_in_threads  # noqa: E402

KEY = "sk-test"
JOBS = "/api/v1/offline/jobs"
CONFIG = {"prompt_learning": {"algorithm": "gepa", "container_url": "http://127.0.0.1:9",
                              "gepa": {"evaluation": {"seeds": [0, 1, 2], "validation_seeds": [3]}}}}
RESULT_KEYS = ["job_id", "status", "best_reward", "best_candidate", "lever_summary", "sensor_frames",
               "lever_versions", "best_lever_version", "baseline_reward", "candidates_evaluated",
               "generations_completed", "error", "raw"]


def pl_lines(capfd):
    return [line for line in capfd.readouterr().err.splitlines() if line.startswith("[PL] ")]


def sse(*events, done=False):
    text = "".join(f"data: {json.dumps(e) if not isinstance(e, str) else e}\n\n" for e in events)
    if done:
        text += "data:  [DONE] \n\n"
    return text


def stream_script(job_id, *pieces, end="finish", hold=0):
    return {f"GET {JOBS}/{job_id}/events/stream": [{
        "headers": [["Content-Type", "text/event-stream"]], "chunks": [{"text": p} for p in pieces],
        "end": end, "hold": hold}]}


def attached(standin, job_id="j1", base=None):
    return m.PromptLearningJob.from_job_id(job_id, api_key=KEY, base_url=base or standin.base_url)


# ------------------------------------------------------------ construction


def test_class_shape():
    assert m.PromptLearningJob.__module__ == "builtins"
    with pytest.raises(TypeError, match="^No constructor defined for PromptLearningJob$"):
        m.PromptLearningJob()
    sigs = {name: getattr(m.PromptLearningJob, name).__text_signature__ for name in
            ["from_dict", "from_job_id", "submit", "poll_until_complete", "stream_until_complete", "cancel"]}
    assert sigs == {"from_dict": "(config, api_key=None, base_url=None, container_worker_token=None)",
                    "from_job_id": "(job_id, api_key=None, base_url=None)", "submit": "($self)",
                    "poll_until_complete": "($self, timeout_secs=3600.0, interval_secs=15.0)",
                    "stream_until_complete": "($self, timeout_secs=3600.0)", "cancel": "($self, reason=None)"}


def test_api_key_rules(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("ORVAN_API_KEY", raising=False)
    closed = "http://127.0.0.1:9"
    for make in (lambda: m.PromptLearningJob.from_job_id("j", base_url=closed),
                 lambda: m.PromptLearningJob.from_dict({}, base_url=closed)):
        with pytest.raises(ValueError, match="^authentication failed: ORVAN_API_KEY not found$"):
            make()
    monkeypatch.setenv("ORVAN_API_KEY", "   ")
    with pytest.raises(ValueError, match="ORVAN_API_KEY not found"):
        m.PromptLearningJob.from_job_id("j", base_url=closed)
    assert m.PromptLearningJob.from_job_id("j", api_key="", base_url=closed).job_id == "j"
    monkeypatch.setenv("ORVAN_API_KEY", "from-env")
    assert m.PromptLearningJob.from_dict(None, base_url=closed).job_id is None
    with pytest.raises(ValueError, match="^invalid config: "):
        m.PromptLearningJob.from_dict({"x": object()}, api_key="k", base_url=closed)


# ------------------------------------------------------------ operations


def test_submit_rules(standin):
    with pytest.raises(ValueError, match="^validation error: job already submitted$"):
        attached(standin).submit()
    with pytest.raises(ValueError, match="^validation error: no configuration provided$"):
        m.PromptLearningJob.from_dict(None, api_key=KEY, base_url=standin.base_url).submit()
    fresh = m.PromptLearningJob.from_dict(CONFIG, api_key=KEY, base_url=standin.base_url)
    for call in (fresh.get_status, fresh.get_results, lambda: fresh.poll_until_complete(1, 0.1), fresh.cancel,
                 fresh.pause, fresh.resume, lambda: fresh.stream_until_complete(1)):
        with pytest.raises(ValueError, match="^validation error: job not submitted yet$"):
            call()
    assert standin.requests() == []

    standin.script({f"POST {JOBS}": [{"status": 500, "json": {"detail": "down"}}, {"json": {"job_id": "j-7"}}]})
    job = m.PromptLearningJob.from_dict(CONFIG, api_key=KEY, base_url=standin.base_url, container_worker_token="tok")
    with pytest.raises(ValueError, match="^HTTP 500 for "):
        job.submit()
    assert job.job_id is None
    assert job.submit() == "j-7" and job.job_id == "j-7"
    posts = [r for r in standin.requests() if r["method"] == "POST"]
    assert len(posts) == 2
    headers = {k.lower(): v for k, v in posts[1]["headers"]}
    assert headers["x-orvantunnel-worker-token"] == "tok" and headers["authorization"] == "Bearer " + KEY
    body = json.loads(posts[1]["body"])
    assert body["kind"] == "gepa_offline" and "prompt_learning" in body["config"]


@pytest.mark.parametrize("job_id", ["", ".", ".."])
def test_poll_refuses_an_id_that_names_no_job_as_the_stream_does(standin, capfd, job_id):
    job = attached(standin, job_id)
    with pytest.raises(ValueError) as streamed:
        job.stream_until_complete(5)
    started = time.monotonic()
    with pytest.raises(ValueError) as polled:
        job.poll_until_complete(timeout_secs=60, interval_secs=0.5)  # retried: 47 s of backoff
    assert time.monotonic() - started < 5
    assert type(polled.value) is type(streamed.value) is ValueError
    assert str(polled.value) == str(streamed.value) == f'invalid input: invalid job id "{job_id}": it names no job'
    assert standin.requests() == []


def test_status_poll_pause_cancel_resume_and_results(standin):
    standin.job_settings(step_secs=0.01, generations=1)
    job = m.PromptLearningJob.from_dict(CONFIG, api_key=KEY, base_url=standin.base_url)
    job_id = job.submit()
    status = job.get_status()
    assert list(status) == RESULT_KEYS and status["raw"] is None and status["baseline_reward"] is None
    job.pause("busy")
    job.resume()
    done = job.poll_until_complete(timeout_secs=10, interval_secs=0.02)
    assert done["status"] == "succeeded" and done["candidates_evaluated"] == 2 and done["generations_completed"] == 1
    results = job.get_results()
    assert list(results) == ["best_candidate", "best_reward", "lever_summary", "sensor_frames", "lever_versions",
                             "best_lever_version"]
    assert results["best_candidate"] == "Answer step by step, then give the final answer."
    assert results["best_reward"] == pytest.approx(0.63)
    patches = [json.loads(r["body"]) for r in standin.requests() if r["method"] == "PATCH"]
    assert patches == [{"reason": "busy", "status": "paused"}, {"reason": None, "status": "running"}]
    with pytest.raises(ValueError, match="^HTTP 409 for "):
        job.cancel()
    assert job.job_id == job_id


def test_status_fallbacks_of_results(standin):
    standin.script({f"GET {JOBS}/j1": [
        {"json": {"status": "running", "best_candidate": {"stages": {"main": {"instruction": "M"}}}}},
        {"json": {"status": "running", "best_candidate": {"system_prompt": 42, "instruction": "I"}}},
        {"json": {"status": "running", "best_candidate": {"stages": {"Main": {"instruction": "M"}}}}}]})
    job = attached(standin)
    first = job.get_results()
    assert first["best_candidate"] == "M" and first["best_reward"] == 0.0
    assert job.get_results()["best_candidate"] == "I"
    assert job.get_results()["best_candidate"] is None
    status = job.get_status()
    assert status["candidates_evaluated"] == 0 and status["generations_completed"] == 0


# ------------------------------------------------------------ streaming

GOLDEN_TRANSCRIPT = [
    "[PL] stream_until_complete: job=job-0001 timeout=30s",
    "[PL] Event #5: type=learning.policy.gepa.frontier.updated category=Frontier | tracker: best=0.700 "
    "baseline=Some(0.5) candidates=2 gens=0",
    "[PL] Event #10: type=learning.policy.gepa.frontier.updated category=Frontier | tracker: best=0.800 "
    "baseline=Some(0.5) candidates=4 gens=1",
    "[PL] Event #14: type=learning.policy.gepa.job.completed category=Complete | tracker: best=0.800 "
    "baseline=Some(0.5) candidates=4 gens=2",
    "[PL] Terminal event received: learning.policy.gepa.job.completed (category=Complete)",
    "[PL] stream_until_complete: streaming finished, processed 14 events",
    "[PL] Fetching final job status...",
    "[PL] Final status: status=Succeeded best_reward=Some(0.8) error=None",
    "[PL] RESULT: status=Succeeded best=Some(0.8) baseline=Some(0.5) candidates=4 gens=2",
]


def test_streamed_run_golden_transcript_result_and_summary(standin, capfd):
    standin.job_settings(step_secs=0.01, generations=2, plan="gepa")
    job = m.PromptLearningJob.from_dict(CONFIG, api_key=KEY, base_url=standin.base_url + "//")
    assert job.submit() == "job-0001"
    capfd.readouterr()
    result = job.stream_until_complete(30.0)
    assert pl_lines(capfd) == GOLDEN_TRANSCRIPT
    assert list(result) == RESULT_KEYS
    assert result == {"job_id": "job-0001", "status": "succeeded", "best_reward": 0.8,
                      "best_candidate": {"system_prompt": "Answer step by step, then give the final answer."},
                      "lever_summary": None, "sensor_frames": [], "lever_versions": {}, "best_lever_version": None,
                      "baseline_reward": 0.5, "candidates_evaluated": 4, "generations_completed": 2, "error": None,
                      "raw": None}
    summary = job.tracker_summary()
    elapsed = summary.pop("elapsed_seconds")
    assert 0 <= elapsed < 30
    assert summary == {"baseline_reward": 0.5, "best_reward": 0.8, "candidates_evaluated": 4, "frontier_size": 1,
                       "generations_completed": 2, "lift": pytest.approx(0.6), "phase": "complete",
                       "rollouts_completed": 40, "rollouts_total": 40}
    stream = [r for r in standin.requests() if r["path"].endswith("/events/stream")][0]
    assert stream["path"] == f"{JOBS}/job-0001/events/stream"
    headers = {k.lower(): v for k, v in stream["headers"]}
    assert headers["accept"] == "text/event-stream" and headers["authorization"] == "Bearer " + KEY
    # The tracker keeps what every stream folded in: a second stream of the
    # same run adds no candidate twice.
    job.stream_until_complete(30.0)
    assert job.tracker_summary()["candidates_evaluated"] == 4


def test_done_before_a_terminal_event(standin, capfd):
    standin.script(stream_script("j1", sse(done=True)))
    job = attached(standin)
    with pytest.raises(ValueError, match="^timeout: stream ended without terminal event$"):
        job.stream_until_complete(5)
    assert pl_lines(capfd) == ["[PL] stream_until_complete: job=j1 timeout=5s",
                               "[PL] stream_until_complete: streaming finished, processed 0 events"]


def test_event_count_progress_lines_and_unreadable_data(standin, capfd):
    cand = {"type": "x.candidate.evaluated", "data": {"candidate_id": "c", "parent_id": "p", "reward": 0.25}}
    standin.script({**stream_script("j1", sse("not json", cand, *["{}"] * 2, {"type": "x.job.completed", "data": {}},
                                              {"type": "x.candidate.evaluated", "data": {"candidate_id": "late"}})),
                    f"GET {JOBS}/j1": [{"json": {"job_id": "j1", "status": "succeeded"}}]})
    job = attached(standin)
    result = job.stream_until_complete(5)
    lines = pl_lines(capfd)
    assert lines[1:3] == [
        "[PL] Event #5: type=x.job.completed category=Complete | tracker: best=0.250 baseline=None "
        "candidates=1 gens=0",
        "[PL] Terminal event received: x.job.completed (category=Complete)"]
    assert "processed 5 events" in lines[3]
    assert result["candidates_evaluated"] == 1 and result["best_reward"] == 0.25  # the late event is never read


def test_an_error_item_fails_the_stream_and_keeps_the_tracker(standin, capfd):
    cand = {"type": "x.candidate.evaluated", "data": {"candidate_id": "c", "parent_id": "p", "reward": 0.5}}
    standin.script(stream_script("j1", sse(cand), "data: {\"type\": \"x.progr", end="close"))
    job = attached(standin)
    with pytest.raises(ValueError, match="^protocol error: Transport error: "):
        job.stream_until_complete(5)
    assert pl_lines(capfd) == ["[PL] stream_until_complete: job=j1 timeout=5s"]
    assert job.tracker_summary()["candidates_evaluated"] == 1


def test_stream_open_failures(standin, capfd):
    standin.script({f"GET {JOBS}/j1/events/stream": [{"status": 404, "json": {"detail": "no"}}]})
    with pytest.raises(ValueError, match="^HTTP 404 for .*: sse_stream_failed"):
        attached(standin).stream_until_complete(5)
    for bad in (float("nan"), -1.0, 1e300):
        with pytest.raises(ValueError, match="timeout_secs must be a finite, non-negative number"):
            attached(standin).stream_until_complete(bad)
    # A key that cannot stand in a header is refused when the job's client is
    # made, before any stream.
    with pytest.raises(ValueError, match="^internal error: failed to create HTTP client: .*invalid api key"):
        m.PromptLearningJob.from_job_id("j1", api_key="k\x7f", base_url=standin.base_url)
    assert [r["path"] for r in standin.requests()] == [f"{JOBS}/j1/events/stream"]


TERMINAL = {"failed": {"type": "learning.policy.gepa.job.failed", "data": {}},
            "completed": {"type": "job.completed", "data": {}},
            "cancelled": {"type": "x.job.canceled", "data": {}},
            "paused": {"type": "job.paused", "data": {}}}


@pytest.mark.parametrize("terminal,looked_up,status,override", [
    ("failed", "running", "failed", "Failed"),
    ("failed", "succeeded", "succeeded", None),
    ("paused", "paused", "paused", "Paused"),
    ("completed", "queued", "succeeded", "Succeeded"),
    ("cancelled", "failed", "failed", None),
])
def test_final_status_override(standin, capfd, terminal, looked_up, status, override):
    standin.script({**stream_script("j1", sse(TERMINAL[terminal])),
                    f"GET {JOBS}/j1": [{"json": {"status": looked_up, "best_reward": 1, "error": "e\nx"}}]})
    result = attached(standin).stream_until_complete(5)
    assert result["status"] == status and result["best_reward"] == 1.0 and result["job_id"] == "j1"
    lines = pl_lines(capfd)
    overrides = [line for line in lines if "override" in line]
    assert overrides == ([f"[PL] Final status override from terminal event: {override}"] if override else [])
    assert any(line.endswith('best_reward=Some(1.0) error=Some("e\\nx")') for line in lines)


@pytest.mark.parametrize("terminal,status", [("failed", "failed"), ("completed", "succeeded"),
                                             ("cancelled", "cancelled"), ("paused", "paused")])
def test_failed_lookup_takes_the_status_of_the_terminal_event(standin, capfd, terminal, status):
    cand = {"type": "x.candidate.evaluated", "data": {"candidate_id": "c", "reward": 0.4}}
    standin.script({**stream_script("j1", sse(cand, TERMINAL[terminal])),
                    f"GET {JOBS}/j1": [{"status": 500, "json": {"detail": "down"}}]})
    result = attached(standin).stream_until_complete(5)
    assert result == {"job_id": "j1", "status": status, "best_reward": 0.4, "best_candidate": None,
                      "lever_summary": None, "sensor_frames": [], "lever_versions": {}, "best_lever_version": None,
                      "baseline_reward": 0.4, "candidates_evaluated": 1, "generations_completed": 0, "error": None,
                      "raw": None}
    lines = pl_lines(capfd)
    assert [line for line in lines if "Warning" in line] == [
        "[PL] Warning: failed to fetch final job status: HTTP 500 for "
        f"{standin.base_url}{JOBS}/j1: request_failed | body[0:200]={{\"detail\": \"down\"}}"]
    assert not any("mirrored" in line for line in lines)  # only a 404 asks the mirror
    assert lines[-2] == f"[PL] Final status: status={status.capitalize()} best_reward=None error=None"
    assert len([r for r in standin.requests() if r["path"] == f"{JOBS}/j1"]) == 1


def test_404_asks_the_mirrored_host(standin, capfd, monkeypatch):
    # Both hosts reach the stand-in through it acting as an HTTP proxy; the
    # request targets name the host each request was meant for.
    monkeypatch.setenv("http_proxy", standin.base_url)
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    standin.script({**stream_script("j1", sse(TERMINAL["completed"])),
                    f"GET {JOBS}/j1": [{"status": 404, "json": {"detail": "job not found"}},
                                       {"json": {"job_id": "j1", "status": "succeeded", "best_reward": 0.9}}]})
    job = attached(standin, base="http://api.orvan.example/")
    result = job.stream_until_complete(5)
    assert result["status"] == "succeeded" and result["best_reward"] == 0.9
    targets = [r["target"] for r in standin.requests()]
    assert targets == ["http://api.orvan.example/api/v1/offline/jobs/j1/events/stream",
                       "http://api.orvan.example/api/v1/offline/jobs/j1",
                       "http://infra-api.orvan.example/api/v1/offline/jobs/j1"]
    lines = pl_lines(capfd)
    assert "[PL] Final status fallback lookup via mirrored host: http://infra-api.orvan.example" in lines
    assert not any("Warning" in line for line in lines)


@pytest.mark.parametrize("base,mirrored", [
    ("http://infra-api-dev.orvan.example/api/", "http://api-dev.orvan.example/api"),
    ("http://api-dev.orvan.example:8080///", "http://infra-api-dev.orvan.example:8080"),
    ("http://INFRA-API.orvan.example", "http://api.orvan.example"),
    ("http://api.orvan.example.evil.test", None),
    ("http://evil.test/api.orvan.example", None),
    ("http://localhost", None),
])
def test_mirrored_hosts_compare_the_parsed_host_exactly(standin, capfd, monkeypatch, base, mirrored):
    monkeypatch.setenv("http_proxy", standin.base_url)
    # Requests go under the base URL's path, an "/api" it ends with standing
    # for the one of the routes.
    prefix = urlsplit(base).path.rstrip("/").removesuffix("/api")
    standin.script({f"GET {prefix}{JOBS}/j1/events/stream": [{
        "headers": [["Content-Type", "text/event-stream"]], "chunks": [{"text": sse(TERMINAL["completed"])}]}],
        f"GET {prefix}{JOBS}/j1": [{"status": 404, "json": {}}, {"json": {"status": "succeeded"}}]})
    attached(standin, base=base).stream_until_complete(5)
    lines = pl_lines(capfd)
    fallback = [line for line in lines if "mirrored host" in line]
    assert fallback == ([f"[PL] Final status fallback lookup via mirrored host: {mirrored}"] if mirrored else [])


def test_server_text_in_progress_lines_is_escaped(standin, capfd):
    evil = {"type": "x.job.completed\x1b[2J\nFAKE", "data": {}}
    standin.script({**stream_script("j%07", sse({"type": "a\x1b]0;title\x07.b"}, *["{}"] * 3, evil)),
                    f"GET {JOBS}/j%07": [{"status": 404, "json": {"detail": "gone\r\n[PL] RESULT: forged"}}]})
    job = m.PromptLearningJob.from_job_id("j\x07", api_key=KEY, base_url=standin.base_url)
    with pytest.raises(ValueError, match="stream ended without terminal event"):
        job.stream_until_complete(5)
    lines = capfd.readouterr().err.splitlines()
    assert all(line.startswith("[PL] ") for line in lines)
    assert "\x1b" not in "".join(lines) and "\x07" not in "".join(lines)
    assert lines[0] == "[PL] stream_until_complete: job=j\\u{7} timeout=5s"
    assert lines[1] == ("[PL] Event #5: type=x.job.completed\\u{1b}[2J\\nFAKE category=Complete | tracker: "
                        "best=0.000 baseline=None candidates=0 gens=0")


def test_progress_lines_keep_text_beyond_latin1(standin, capfd):
    # Lines that hold a job id, an event type and a server error beyond
    # Latin-1 come out as the same characters; only controls are escaped.
    job_id = "задача-日本"
    done = {"type": "обучение.\x85😀.job.completed", "data": {}}
    route = f"{JOBS}/{quote(job_id)}"
    standin.script({f"GET {route}/events/stream": stream_script("j", sse(done))[f"GET {JOBS}/j/events/stream"],
                    f"GET {route}": [{"json": {"status": "failed", "error": "Straße\x9b2J ошибка 🎉"}}]})
    job = m.PromptLearningJob.from_job_id(job_id, api_key=KEY, base_url=standin.base_url)
    assert job.stream_until_complete(5)["status"] == "failed"
    lines = pl_lines(capfd)
    assert "\ufffd" not in "".join(lines)
    assert lines[0] == "[PL] stream_until_complete: job=задача-日本 timeout=5s"
    assert "[PL] Terminal event received: обучение.\\u{85}😀.job.completed (category=Complete)" in lines
    assert 'best_reward=None error=Some("Straße\\u{9b}2J ошибка 🎉")' in lines[-2]


# ------------------------------------------------------------ threads, signals, fork


def signal_later(sig, delay):
    return subprocess.Popen(["sh", "-c", f"sleep {delay}; kill -{int(sig)} {os.getpid()}"])


def test_an_interrupted_stream_keeps_the_job_usable(standin, capfd):
    cand = {"type": "x.candidate.evaluated", "data": {"candidate_id": "c", "parent_id": "p", "reward": 0.5}}
    routes = stream_script("j1", sse(cand), hold=10)
    routes[f"GET {JOBS}/j1/events/stream"].append(
        {"headers": [["Content-Type", "text/event-stream"]], "chunks": [{"text": sse(cand, TERMINAL["completed"])}]})
    routes[f"GET {JOBS}/j1"] = [{"json": {"status": "succeeded"}}]
    standin.script(routes)
    job = attached(standin)
    killer = signal_later(signal.SIGINT, 0.4)
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        job.stream_until_complete(30)
    killer.wait()
    assert time.monotonic() - started < 5
    # The event read before the signal is folded in whole; the job streams
    # again, and the repeated candidate is not counted twice.
    assert job.tracker_summary()["candidates_evaluated"] == 1
    assert job.stream_until_complete(30)["candidates_evaluated"] == 1


def test_one_job_from_several_threads(standin):
    standin.script({f"GET {JOBS}/j1": [{"json": {"status": "running"}}]})
    job = attached(standin)
    results = run_in_threads([lambda: job.get_status()["status"] for _ in range(4)])
    assert results == ["running"] * 4
    tracker = m.ProgressTracker()
    run_in_threads([lambda: tracker.update({"type": "x.candidate.evaluated", "data": {"candidate_id": str(i)}})
                    for i in range(4)])
    assert tracker.state()["progress"]["candidates_evaluated"] in (1, 2, 3, 4)


def _child(job, tracker, queue):
    try:
        tracker.update({"type": "x.progress", "data": {"rollouts_completed": 3}})
        queue.put((job.get_status()["status"], job.tracker_summary()["phase"],
                   tracker.state()["progress"]["rollouts_completed"]))
    except BaseException as e:  # noqa: BLE001 - reported to the parent
        queue.put(repr(e))


def test_job_and_tracker_in_a_forked_child(standin):
    standin.script({f"GET {JOBS}/j1": [{"json": {"status": "running"}}]})
    job = attached(standin)
    assert job.get_status()["status"] == "running"  # runtime and pool exist before the fork
    tracker = m.ProgressTracker()
    assert run_in_fork(_child, (job, tracker)) == ("running", "init", 3)
    assert job.get_status()["status"] == "running"
    assert tracker.state()["progress"]["rollouts_completed"] == 0
