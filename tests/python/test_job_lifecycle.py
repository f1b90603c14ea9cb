"""JobLifecycle and the job-status word functions."""

from __future__ import annotations

import pytest

import orvan_ai_py as m


def refusal(job_id, action, status):
    return f"Job {job_id} failed: Cannot {action} job in {status} status (code: INVALID_TRANSITION)"


def test_a_new_lifecycle():
    lc = m.JobLifecycle("j1")
    assert (lc.status, lc.job_id, lc.elapsed_seconds, lc.events()) == ("pending", "j1", None, [])


def test_start_then_complete():
    lc = m.JobLifecycle("j1")
    started = lc.start({"b": 1, "a": 2})
    assert list(started) == ["type", "job_id", "seq", "timestamp", "data", "message"]
    assert list(started["data"]) == ["a", "b"]
    assert (started["type"], started["seq"], started["message"]) == ("job.in_progress", 1, "Job started")
    with pytest.raises(ValueError) as e:
        lc.start()
    assert str(e.value) == refusal("j1", "start", "running")
    assert lc.status == "running" and len(lc.events()) == 1
    done = lc.complete(message="fine")
    assert done["type"] == "job.completed" and done["message"] == "fine"
    assert list(done["data"]) == ["elapsed_seconds"]
    assert done["data"]["elapsed_seconds"] == pytest.approx(lc.elapsed_seconds)
    frozen = lc.elapsed_seconds
    assert lc.elapsed_seconds == frozen
    assert [e["seq"] for e in lc.events()] == [1, 2]
    with pytest.raises(ValueError) as e:
        lc.cancel()
    assert str(e.value) == refusal("j1", "cancel", "succeeded")


@pytest.mark.parametrize("setup, call, want", [
    ([], lambda lc: lc.start(), {"type": "job.in_progress", "message": "Job started"}),
    ([], lambda lc: lc.fail("boom"), {"type": "job.failed", "message": "boom", "data": {"error": "boom"}}),
    ([], lambda lc: lc.cancel(), {"type": "job.cancelled", "message": "Job cancelled", "data": {}}),
    (["start"], lambda lc: lc.fail(data=[1, 2]), {"type": "job.failed", "message": "Job failed", "data": [1, 2]}),
    (["start"], lambda lc: lc.complete({"elapsed_seconds": 5, "k": "v"}, "m"),
     {"type": "job.completed", "message": "m"}),
])
def test_transitions(setup, call, want):
    lc = m.JobLifecycle("j")
    for step in setup:
        getattr(lc, step)()
    event = call(lc)
    for key, value in want.items():
        assert event[key] == value, key
    if "data" not in want and event["type"] == "job.in_progress":
        assert "data" not in event
    if event["type"] == "job.completed":
        assert event["data"]["k"] == "v" and event["data"]["elapsed_seconds"] != 5


def test_fail_on_a_running_job_keeps_both_members_sorted():
    lc = m.JobLifecycle("j")
    lc.start()
    assert list(lc.fail("e")["data"]) == ["elapsed_seconds", "error"]


@pytest.mark.parametrize("call, message", [
    (lambda lc: lc.complete(), refusal("j", "complete", "pending")),
    (lambda lc: lc.start(message=5), None),
])
def test_refusals_and_argument_errors_change_nothing(call, message):
    lc = m.JobLifecycle("j")
    with pytest.raises((ValueError, TypeError)) as e:
        call(lc)
    if message:
        assert str(e.value) == message
    assert lc.status == "pending" and lc.events() == []
    with pytest.raises(ValueError):
        lc.start(data={"x": object()})
    assert lc.status == "pending"


@pytest.mark.parametrize("text, word, terminal", [
    (" Completed ", "succeeded", True), ("canceled", "cancelled", True), ("In Progress", "running", False),
    ("error", "failed", True), ("paused", "paused", False), ("done", None, False), ("", None, False),
    ("in-progress", None, False),
])
def test_status_words(text, word, terminal):
    assert m.job_status_from_str(text) == word
    assert m.job_status_is_terminal(text) is terminal
