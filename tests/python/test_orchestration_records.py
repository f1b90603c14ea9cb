"""The orchestration record classes beyond the shared record-class tests:
aliases, defaults and refusals of the progress and candidate records, the
prompt summary of a program candidate, and the job-event classes, whose
dicts carry their own fields inside the payload."""

from __future__ import annotations

import json

import orvan_ai_py as m
import pytest

EVENT = {"job_id": "j1", "seq": 1, "ts": "2024-01-01T00:00:00Z", "type": "job.started", "level": "info",
         "message": "m"}


def repr_keys(obj):
    name = type(obj).__name__
    return [k for k, _ in json.loads(repr(obj)[len(name) + 1:-1], object_pairs_hook=list)]


# ------------------------------------------------------------ values

VALUES = [
    (m.SeedInfo, {"seed": 3, "score": 0.9},
     {"seed": 3, "query": "", "expected": "", "predicted": None, "correct": None, "reward": 0.9}),
    (m.SeedInfo, {"seed": 1, "reward": float("nan")}, {"reward": None}),
    (m.SeedInfo, {"seed": 2**63 - 1}, {"seed": 2**63 - 1}),
    (m.StageInfo, {"instruction": "x"}, {"rules": {}, "temperature": None, "prompts": None}),
    (m.StageInfo, {"instruction": "x", "temperature": 1, "rules": {"b": 1, "a": 2}},
     {"temperature": 1.0, "rules": {"a": 2, "b": 1}}),
    (m.TokenUsage, {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 99},
     {"reasoning_tokens": 0, "cached_tokens": 0, "total_tokens": 99}),
    (m.MutationTypeStats, {"attempts": 4, "acceptances": 1, "acceptance_rate": 0.9}, {"acceptance_rate": 0.9}),
    (m.MutationSummary, {"by_mutation_type": {"x": [4, 1, 0.25]}, "total_attempts": 0, "total_acceptances": 5},
     {"by_mutation_type": {"x": {"acceptance_rate": 0.25, "acceptances": 1, "attempts": 4}}}),
    (m.PhaseSummary, {"phase": "p", "duration_seconds": 5}, {"duration_seconds": 5.0, "extra": {}}),
    (m.SeedAnalysis, {"hard_seeds": [1, 2], "easy_seeds": [], "baseline_failures": [2], "total_seeds_evaluated": 99,
                      "total_candidates": 0}, {"total_seeds_evaluated": 99}),
    (m.ProgramCandidate, {"candidate_id": "c1", "generation": -3, "accuracy": 0.75, "val_accuracy": 0.5},
     {"generation": -3, "reward": 0.75, "val_reward": 0.5, "mutation_type": "unknown", "status": "evaluated",
      "stages": {}, "seed_rewards": None}),
    (m.ProgramCandidate, {"candidate_id": "c", "generation": 1, "reward": 1, "val_reward": None, "seed_rewards": []},
     {"reward": 1.0, "val_reward": None, "seed_rewards": []}),
]


@pytest.mark.parametrize("cls,kwargs,expected", VALUES)
def test_values(cls, kwargs, expected):
    d = cls(**kwargs).to_dict()
    assert {k: d[k] for k in expected} == expected
    for k, v in expected.items():
        assert type(d[k]) is type(v)


def test_aliases_are_read_never_written():
    s = m.SeedInfo(seed=3, score=0.5)
    assert "score" not in s.to_dict() and repr_keys(s)[-1] == "reward"
    for name in ("score",):
        with pytest.raises(AttributeError, match=r"^SeedInfo has no attribute 'score'$"):
            getattr(s, name)
        with pytest.raises(AttributeError):
            setattr(s, name, 1.0)
    s.reward = 0.25
    assert s.to_dict()["reward"] == 0.25
    c = m.ProgramCandidate(candidate_id="c", generation=1, accuracy=0.8)
    assert c.reward == 0.8
    for alias in ("accuracy", "val_accuracy"):
        with pytest.raises(AttributeError, match=rf"^ProgramCandidate has no attribute '{alias}'$"):
            getattr(c, alias)


ERRORS = [
    (m.SeedInfo, {"seed": 3, "reward": 0.1, "score": 0.5}, "duplicate field `reward`"),
    (m.SeedInfo, {"seed": 3, "reward": None, "score": 0.5}, "duplicate field `reward`"),
    # Keys are read in byte order and the first failure ends the read: a bad
    # value under the first of a field and its alias is reported before the
    # duplicate, a bad value under the second is never looked at.
    (m.SeedInfo, {"seed": 3, "reward": "x", "score": 0.5}, 'invalid type: string "x", expected f64'),
    (m.SeedInfo, {"seed": 3, "reward": 0.5, "score": "x"}, "duplicate field `reward`"),
    (m.ProgramCandidate, {"candidate_id": "a", "generation": 1, "accuracy": "x", "reward": 0.5},
     'invalid type: string "x", expected f64'),
    (m.SeedInfo, {}, "missing field `seed`"),
    (m.SeedInfo, {"seed": 1.5}, "invalid type: floating point `1.5`, expected i64"),
    (m.SeedInfo, {"seed": 3, "query": None}, "invalid type: null, expected a string"),
    (m.SeedInfo, {"seed": 2**63}, "invalid value: integer `9223372036854775808`, expected i64"),
    (m.StageInfo, {"instruction": "x", "rules": None}, "invalid type: null, expected a map"),
    (m.TokenUsage, {"prompt_tokens": 1}, "missing field `completion_tokens`"),
    (m.TokenUsage, {"prompt_tokens": 1.0, "completion_tokens": 2, "total_tokens": 3},
     "invalid type: floating point `1.0`, expected i64"),
    (m.TokenUsage, {}, "missing field `prompt_tokens`"),
    (m.MutationTypeStats, {"attempts": 4, "acceptances": 1}, "missing field `acceptance_rate`"),
    (m.MutationTypeStats, {"attempts": 4, "acceptances": 1, "acceptance_rate": float("nan")},
     "invalid type: null, expected f64"),
    (m.MutationSummary, {"by_mutation_type": {"x": {"attempts": 1, "acceptances": 1}}, "total_attempts": 0,
                         "total_acceptances": 0}, "missing field `acceptance_rate`"),
    (m.SeedAnalysis, {"hard_seeds": [1.0], "easy_seeds": [], "baseline_failures": [], "total_seeds_evaluated": 1,
                      "total_candidates": 0}, "invalid type: floating point `1.0`, expected i64"),
    (m.SeedAnalysis, {"hard_seeds": [1, 2], "easy_seeds": [], "baseline_failures": [2], "total_seeds_evaluated": 3},
     "missing field `total_candidates`"),
    (m.PhaseSummary, {"phase": "p", "rollouts_completed": 1.5}, "invalid type: floating point `1.5`, expected i64"),
    (m.PhaseSummary, {"phase": "p", "extra": None}, "invalid type: null, expected a map"),
    (m.ProgramCandidate, {}, "missing field `candidate_id`"),
    (m.ProgramCandidate, {"candidate_id": "c1"}, "missing field `generation`"),
    (m.ProgramCandidate, {"candidate_id": "a", "generation": 1, "accuracy": 0.4, "reward": 0.5},
     "duplicate field `reward`"),
    (m.ProgramCandidate, {"candidate_id": "a", "generation": 1, "val_accuracy": 0.7, "val_reward": 0.6},
     "duplicate field `val_reward`"),
    (m.ProgramCandidate, {"candidate_id": "a", "generation": 2.0}, "invalid type: floating point `2.0`, expected i64"),
    (m.ProgramCandidate, {"candidate_id": "a", "generation": 1, "reward": None}, "invalid type: null, expected f64"),
    (m.ProgramCandidate, {"candidate_id": "a", "generation": 1, "status": None},
     "invalid type: null, expected a string"),
]


@pytest.mark.parametrize("cls,kwargs,message", ERRORS)
def test_errors(cls, kwargs, message):
    with pytest.raises(ValueError) as e:
        cls(**kwargs)
    assert str(e.value) == message


ARRAYS = [
    (m.SeedInfo, [7], None),
    (m.SeedInfo, [], "invalid length 0, expected struct SeedInfo with 6 elements"),
    (m.SeedInfo, [1, "q", "e", None, True, 0.5, 9], "invalid length 7, expected fewer elements in array"),
    (m.TokenUsage, [1, 2], "invalid length 2, expected struct TokenUsage with 5 elements"),
    (m.StageInfo, ["a", {}, None, None, 5], "invalid length 5, expected fewer elements in array"),
    (m.PhaseSummary, ["bootstrap"], None),
    (m.PhaseSummary, [], "invalid length 0, expected struct PhaseSummary with 6 elements"),
    (m.ProgramCandidate, ["a", 2], None),
    (m.ProgramCandidate, ["a"], "invalid length 1, expected struct ProgramCandidate with 29 elements"),
    (m.ProgramCandidate, ["a", 1, {}, None, "unknown", None, 0.0] + [None] * 16 + ["evaluated"] + [None] * 6,
     "invalid length 30, expected fewer elements in array"),
    (m.MutationTypeStats, 5, "invalid type: integer `5`, expected struct MutationTypeStats"),
    (m.SeedAnalysis, "x", 'invalid type: string "x", expected struct SeedAnalysis'),
]


@pytest.mark.parametrize("cls,payload,message", ARRAYS)
def test_array_forms(cls, payload, message):
    if message is None:
        cls.from_dict(payload)
        return
    with pytest.raises(ValueError) as e:
        cls.from_dict(payload)
    assert str(e.value) == message


def test_candidate_writes_every_key_and_maps_are_sorted():
    c = m.ProgramCandidate(candidate_id="c", generation=1, stages={"b": {"instruction": "x"}, "a": {"instruction": "y"}})
    assert len(repr_keys(c)) == 29
    assert list(c.to_dict()["stages"]) == ["a", "b"] and list(c.stages) == ["a", "b"]
    stages = c.stages
    stages["z"] = {}
    assert "z" not in c.stages  # attribute reads hand out copies


# ------------------------------------------------------------ prompt summary

SUMMARIES = [
    ({}, {}, ""),
    ({}, {"max_length": 0}, ""),
    ({"a": {"instruction": ""}}, {"max_length": 0}, ""),
    ({"b": {"instruction": "x"}, "a": {"instruction": "y"}}, {}, "[A]: y\n\n[B]: x"),
    ({"b": {"instruction": "x"}, "a": {"instruction": "y"}}, {"max_length": 5}, "[A]: ..."),
    ({"b": {"instruction": "x"}, "a": {"instruction": "y"}}, {"max_length": 0}, "..."),
    ({"a": {"instruction": "y"}}, {"max_length": 6}, "[A]: y"),
    ({"a": {"instruction": "y"}}, {"max_length": True}, "[..."),
    ({"straße": {"instruction": "z"}}, {}, "[STRASSE]: z"),
    ({"s": {"instruction": "x" * 5000}}, {"max_length": 10000}, "[S]: " + "x" * 4000 + "..."),
    ({"s": {"instruction": "x" * 600}}, {}, ("[S]: " + "x" * 600)[:500] + "..."),
    ({"s": {"instruction": "é" * 3}}, {"max_length": 8}, "[S]: é..."),
    ({"s": {"instruction": "é" * 2500}}, {"max_length": 10000}, "[S]: " + "é" * 2000 + "..."),
]


@pytest.mark.parametrize("stages,kwargs,expected", SUMMARIES)
def test_prompt_summary(stages, kwargs, expected):
    c = m.ProgramCandidate(candidate_id="c", generation=0, stages=stages)
    assert c.get_prompt_summary(**kwargs) == expected


def test_prompt_summary_arguments():
    c = m.ProgramCandidate(candidate_id="c", generation=0, stages={"a": {"instruction": "y"}})
    assert m.ProgramCandidate.get_prompt_summary.__text_signature__ == "($self, max_length=500)"
    with pytest.raises(OverflowError):
        c.get_prompt_summary(-1)
    with pytest.raises(OverflowError):
        c.get_prompt_summary(2**64)
    for bad in (1.5, None, "3"):
        with pytest.raises(TypeError, match=r"^argument 'max_length': "):
            c.get_prompt_summary(bad)
    with pytest.raises(TypeError, match=r"takes from 0 to 1 positional arguments but 2 were given"):
        c.get_prompt_summary(1, 2)


# ------------------------------------------------------------ job events


def test_job_event_forms():
    e = m.JobEvent(**EVENT, status="in_progress")
    d = e.to_dict()
    assert d["data"] is None and "status" not in d and "run_id" not in d
    assert list(d) == ["data", "job_id", "level", "message", "seq", "ts", "type"]
    assert e.status == "in_progress" and e.run_id is None
    assert repr_keys(e)[-3:] == ["data", "run_id", "status"]
    assert m.JobEvent(**EVENT, status="in_progress", data={"x": 1}).to_dict()["data"] == {"status": "in_progress",
                                                                                          "x": 1}
    old = m.JobEvent(**EVENT, status="new", data={"status": "old"})
    assert old.to_dict()["data"] == {"status": "new"} and old.data == {"status": "old"} and old.status == "new"
    for data in ([1, 2], "s", 3):
        assert m.JobEvent(**EVENT, status="x", data=data).to_dict()["data"] == data
    again = m.JobEvent.from_dict(m.JobEvent(**EVENT, status="s", data={"x": 1}).to_dict())
    assert again.status is None and again.to_dict() == m.JobEvent(**EVENT, status="s", data={"x": 1}).to_dict()
    assert e.model_dump() == d and e.dict() == d


def test_candidate_event_forms():
    c = m.CandidateEvent(**EVENT, candidate_id="c1", data={})
    assert c.to_dict()["data"] == {"candidate_id": "c1"}
    c = m.CandidateEvent(**EVENT, candidate_id="c1", status="new", data={"status": "old"})
    assert c.to_dict()["data"] == {"candidate_id": "c1", "status": "new"}
    assert m.CandidateEvent(**EVENT, candidate_id="c1", data=["a"]).to_dict()["data"] == ["a"]
    assert repr_keys(c)[-2:] == ["candidate_id", "status"]


def test_base_job_event_forms():
    b = m.BaseJobEvent(**EVENT, status="x")
    assert sorted(b.to_dict()) == ["data", "job_id", "level", "message", "seq", "ts", "type"]
    assert repr(b).endswith('"data":null,"run_id":null})')
    with pytest.raises(AttributeError, match=r"^BaseJobEvent has no attribute 'status'$"):
        b.status
    assert m.BaseJobEvent(**EVENT, run_id="r").to_dict()["run_id"] == "r"
    listed = m.BaseJobEvent.from_dict(["j", 1, "t", "x", "info", "m"])
    assert listed.data is None and listed.run_id is None
    assert m.BaseJobEvent.from_dict(listed.to_dict()).to_dict() == listed.to_dict()
    assert m.BaseJobEvent(**{**EVENT, "level": "debug", "ts": "yesterday", "seq": -5}).seq == -5


JOB_EVENT_ERRORS = [
    (m.JobEvent, {}, "missing field `job_id`"),
    (m.JobEvent, {"status": 5}, "invalid type: integer `5`, expected a string"),
    (m.CandidateEvent, {"candidate_id": 1}, "invalid type: integer `1`, expected a string"),
    (m.BaseJobEvent, {"message": "m"}, "missing field `job_id`"),
    (m.JobEvent, {**EVENT, "seq": 1.0}, "invalid type: floating point `1.0`, expected i64"),
    (m.JobEvent, {**EVENT, "seq": None}, "invalid type: null, expected i64"),
    (m.JobEvent, {**EVENT, "seq": "1"}, 'invalid type: string "1", expected i64'),
    (m.JobEvent, {**EVENT, "seq": 2**63}, "invalid value: integer `9223372036854775808`, expected i64"),
    (m.BaseJobEvent, {**EVENT, "run_id": 5}, "invalid type: integer `5`, expected a string"),
]


@pytest.mark.parametrize("cls,kwargs,message", JOB_EVENT_ERRORS)
def test_job_event_errors(cls, kwargs, message):
    with pytest.raises(ValueError) as e:
        cls(**kwargs)
    assert str(e.value) == message


def test_job_event_from_dict_forms():
    with pytest.raises(ValueError, match=r"^invalid type: sequence, expected struct JobEvent$"):
        m.JobEvent.from_dict(["j1", 1, "t", "job.started", "info", "m"])
    with pytest.raises(ValueError, match=r"^invalid type: null, expected struct CandidateEvent$"):
        m.CandidateEvent.from_dict(None)
    with pytest.raises(ValueError, match=r"^invalid length 5, expected struct BaseJobEvent with 8 elements$"):
        m.BaseJobEvent.from_dict(["j", 1, "t", "x", "info"])
    with pytest.raises(ValueError, match=r"^invalid length 9, expected fewer elements in array$"):
        m.BaseJobEvent.from_dict(["j", 1, "t", "x", "info", "m", None, None, 1])


def test_job_event_assignment():
    e = m.JobEvent(**EVENT, status="s", data={"k": 1})
    e.status = None
    assert e.status is None and e.to_dict()["data"] == {"k": 1}
    with pytest.raises(ValueError):
        e.status = 3
    assert e.status is None
    e.data = [1]
    assert "status" not in json.dumps(e.to_dict())
    for cls in (m.JobEvent,):
        with pytest.raises(AttributeError, match=r"^JobEvent has no attribute 'candidate_id'$"):
            e.candidate_id
        with pytest.raises(AttributeError):
            e.candidate_id = "c"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del e.status
