"""poll_events against the stand-in backend: the request it sends, the page
it returns, and the errors it raises."""

from __future__ import annotations

import pytest

import orvan_ai_py as m

PATH = "/api/v1/offline/jobs/j1/events"


def test_request_and_page(standin, monkeypatch):
    monkeypatch.delenv("ORVAN_API_KEY", raising=False)
    standin.script({f"GET {PATH}": [{"json": {
        "events": [{"seq": 9}, {"seq": 10, "type": "a"}, {"seq": 11, "event_type": "b", "message": "hi",
                                                          "data": {"z": 1, "y": 2}, "created_at": "T"},
                   {"data": None}],
        "has_more": True}}]})
    page = m.poll_events("prompt_learning", "j1", standin.base_url + "///", since_seq=10, limit=0)
    assert page == {
        "events": [{"seq": 11, "type": "b", "message": "hi", "data_json": {"y": 2, "z": 1}, "ts": "T"},
                   {"seq": -1, "type": "unknown", "message": None, "data_json": None, "ts": None}],
        "next_seq": 12,
        "has_more": True,
    }
    assert list(page) == ["events", "next_seq", "has_more"]
    assert list(page["events"][0]["data_json"]) == ["y", "z"]
    sent = standin.requests()[-1]
    assert sent["target"] == PATH + "?since_seq=10&limit=0"
    assert "authorization" not in sent["header_map"]
    assert sent["header_map"]["user-agent"] == "orvan-core/0.1"


@pytest.mark.parametrize("kind", ["prompt_learning", "prompt-learning", "promptlearning", "eval", "evaluation"])
def test_every_kind_uses_the_same_route(standin, kind):
    standin.script({f"GET {PATH}": [{"json": {}}]})
    assert m.poll_events(kind, "j1", standin.base_url, api_key="k") == {"events": [], "next_seq": None,
                                                                         "has_more": None}
    sent = standin.requests()[-1]
    assert sent["target"] == PATH and sent["header_map"]["authorization"] == "Bearer k"


def test_unknown_kinds_and_bad_arguments_send_nothing(standin):
    for kind in ("Eval", "prompt learning", ""):
        with pytest.raises(ValueError) as e:
            m.poll_events(kind, "j1", standin.base_url)
        assert str(e.value) == f"unknown event kind: {kind}"
    with pytest.raises(OverflowError):
        m.poll_events("eval", "j1", standin.base_url, limit=-1)
    with pytest.raises(TypeError, match="since_seq"):
        m.poll_events("eval", "j1", standin.base_url, since_seq="3")
    assert standin.requests() == []


def test_defaults_come_from_the_environment(standin, monkeypatch):
    standin.script({f"GET {PATH}": [{"json": []}]})
    monkeypatch.setenv("ORVAN_BACKEND_URL", standin.base_url)
    monkeypatch.setenv("ORVAN_API_KEY", "sk-env")
    m.poll_events("eval", "j1")
    assert standin.requests()[-1]["header_map"]["authorization"] == "Bearer sk-env"
    m.poll_events("eval", "j1", api_key="sk-arg")
    assert standin.requests()[-1]["header_map"]["authorization"] == "Bearer sk-arg"


def test_failures_raise_the_kit_exceptions(standin, kit):
    cases = [
        ({"status": 500, "json": {"detail": "boom"}}, kit.HTTPError),
        ({"status": 401, "json": {}}, kit.AuthenticationError),
        ({"status": 404, "body": "no"}, kit.HTTPError),
        ({"body": "<html>"}, kit.HTTPError),
    ]
    for answer, error in cases:
        standin.script({f"GET {PATH}": [answer]})
        with pytest.raises(error):
            m.poll_events("eval", "j1", standin.base_url)
    standin.script({f"GET {PATH}": [{"delay": 2, "json": {}}]})
    with pytest.raises(kit.HTTPError):
        m.poll_events("eval", "j1", standin.base_url, timeout_ms=200)
    with pytest.raises(kit.ValidationError):
        m.poll_events("eval", "..", standin.base_url)
    # A key that could end its header line is refused by the HTTP client's
    # header check before anything is sent.
    before = len(standin.requests())
    with pytest.raises(kit.HTTPError, match="invalid header value for Authorization"):
        m.poll_events("eval", "j1", standin.base_url, api_key="k\r\nX-Injected: 1")
    assert len(standin.requests()) == before


def test_pages_of_a_simulated_job(standin):
    client = m.OrvanClient("k", standin.base_url)
    standin.job_settings(step_secs=0.005, generations=1)
    job = client.submit_job_raw({"kind": "k"})
    client.poll_job(job, 10, 0.01)
    seen, since = [], None
    while True:
        page = m.poll_events("eval", job, standin.base_url, "k", since_seq=since, limit=2)
        seen += [e["type"] for e in page["events"]]
        if not page["has_more"]:
            break
        since = page["events"][-1]["seq"]
    assert seen == ["job.started", "gepa.candidate.evaluated", "gepa.candidate.evaluated", "gepa.progress",
                    "gepa.generation.complete", "job.completed"]
