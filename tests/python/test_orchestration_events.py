"""Job events from Python: the event parser and its per-category readers,
canonical job events and the base-event check, the event tables, and the
built-in base schemas (checked with jsonschema)."""

from __future__ import annotations

import copy
import datetime
import re
import socket

import jsonschema
import orvan_ai_py as m
import pytest
import referencing
from conftest import from_timestamp
from jsonschema import Draft202012Validator

# ------------------------------------------------------------ parser


def ms(text):
    return int(from_timestamp(text).timestamp() * 1000)


PARSE = [
    ("text", {"event_type": "", "category": "unknown", "data": {}, "seq": None, "timestamp_ms": None}),
    (None, {"event_type": "", "category": "unknown", "data": {}, "seq": None, "timestamp_ms": None}),
    ({"type": "prompt.learning.[MASKED].candidate.evaluated"},
     {"event_type": "prompt.learning.gepa.candidate.evaluated", "category": "candidate"}),
    ({"type": "x.[masked].candidate.evaluated"}, {"event_type": "x.[masked].candidate.evaluated"}),
    ({"type": "LEARNING.POLICY.GEPA.JOB.COMPLETED"},
     {"event_type": "LEARNING.POLICY.GEPA.JOB.COMPLETED", "category": "complete"}),
    ({"type": "job.completed"}, {"category": "unknown"}),
    ({"type": "x.job.failed.retry"}, {"category": "termination"}),
    ({"type": "x.job.started"}, {"category": "progress"}),
    ({"type": "x.baseline.candidate.evaluated"}, {"category": "baseline"}),
    ({"type": "x.validation.completed"}, {"category": "validation"}),
    ({"type": "x.generation.completed"}, {"category": "generation"}),
    ({"type": "x.frontier.updated"}, {"category": "frontier"}),
    ({"type": "x.rollout_concurrency"}, {"category": "throughput"}),
    ({"type": "x.billing.updated"}, {"category": "usage"}),
    ({"type": 5}, {"event_type": "", "category": "unknown"}),
    ({"seq": 3.0}, {"seq": None}),
    ({"seq": "3"}, {"seq": None}),
    ({"seq": 2**63}, {"seq": None}),
    ({"seq": 2**63 - 1}, {"seq": 2**63 - 1}),
    ({"seq": -1}, {"seq": -1}),
    ({"timestamp_ms": 0, "ts": "2024-01-01T00:00:00Z"}, {"timestamp_ms": 0}),
    ({"timestamp_ms": -5}, {"timestamp_ms": -5}),
    ({"timestamp_ms": 1.5e12, "ts": "2024-05-01T12:00:00.123456Z"},
     {"timestamp_ms": ms("2024-05-01T12:00:00.123+00:00")}),
    ({"ts": "2024-01-01T00:00:00+02:00"}, {"timestamp_ms": ms("2023-12-31T22:00:00+00:00")}),
    ({"ts": "1969-12-31T23:59:59Z"}, {"timestamp_ms": -1000}),
    ({"ts": "yesterday"}, {"timestamp_ms": None}),
    ({"ts": "2024-02-30T00:00:00Z"}, {"timestamp_ms": None}),
    ({"ts": 1700000000}, {"timestamp_ms": None}),
    ({"data": [1, 2]}, {"data": {}}),
    ({"data": {"b": 1, "a": {}}}, {"data": {"a": {}, "b": 1}}),
]


@pytest.mark.parametrize("payload,expected", PARSE)
def test_parse_orchestration_event(payload, expected):
    d = m.parse_orchestration_event(payload)
    assert list(d) == ["event_type", "category", "data", "seq", "timestamp_ms"]
    assert {k: d[k] for k in expected} == expected


def test_timestamps_agree_with_datetime():
    for text in ["2024-05-01T12:00:00Z", "2000-02-29T23:59:59.999999-05:30", "1970-01-01T00:00:00.001Z",
                 "1960-06-15T01:02:03.5+01:00"]:
        got = m.parse_orchestration_event({"ts": text})["timestamp_ms"]
        dt = from_timestamp(text)
        expected = (dt - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)) // datetime.timedelta(
            milliseconds=1)
        assert got == expected, text


# ------------------------------------------------------------ per-category readers

OPTIMIZATION = [
    ({"type": "x.baseline", "data": {"objectives": {"reward": 0.5}, "accuracy": 0.9}}, {"reward": 0.5}),
    ({"type": "x.baseline", "data": {"accuracy": "abc", "baseline_reward": 0.7}}, {"reward": 0.7}),
    ({"type": "x.baseline", "data": {"outcome_objectives": {"mean_reward": "0.25"}}}, {"reward": 0.25}),
    ({"type": "x.baseline", "data": {"outcome_reward": "abc"}}, {"reward": None}),
    ({"type": "x.baseline", "data": {"objectives": {"reward": 0.5, "note": "x"}, "outcome_reward": 2}},
     {"objectives": None, "reward": 2.0}),
    ({"type": "x.candidate.evaluated", "data": {"candidate_id": "a", "version_id": "v"}}, {"candidate_id": "v"}),
    ({"type": "x.candidate.evaluated", "data": {"candidate_id": 17}}, {"candidate_id": "17"}),
    ({"type": "x.candidate.evaluated", "data": {}}, {"candidate_id": "", "reward": None, "objectives": None}),
    ({"type": "x.candidate.evaluated", "data": {"program_candidate": {"accuracy": 0.8}, "reward": 0.1}},
     {"reward": 0.8, "objectives": {"reward": 0.8}}),
    ({"type": "x.candidate.evaluated", "data": {"program_candidate": {}, "reward": 0.1}},
     {"reward": None, "objectives": None}),
    ({"type": "x.candidate.evaluated", "data": {"accepted": "True", "is_pareto": 1}},
     {"accepted": False, "is_pareto": False}),
    ({"type": "x.candidate.evaluated", "data": {"accepted": "true", "is_pareto": True, "operator": "mut",
                                                "generation": "+3"}},
     {"accepted": True, "is_pareto": True, "mutation_type": "mut", "generation": 3}),
    # Read as an infinity, which the written form holds as null.
    ({"type": "x.candidate.evaluated", "data": {"reward": "inf"}}, {"reward": None, "objectives": {"reward": None}}),
    ({"type": "x.candidate.evaluated", "data": {"reward": "1e400"}}, {"reward": None}),
    ({"type": "x.candidate.evaluated", "data": {"reward": "-1e-400"}}, {"reward": -0.0}),
    ({"type": "x.candidate.evaluated", "data": {"reward": "1e"}}, {"reward": None, "objectives": None}),
    ({"type": "x.candidate.evaluated", "data": {"reward": " 1"}}, {"reward": None}),
    ({"type": "x.candidate.evaluated", "data": {"instance_objectives": [{"objectives": {"reward": 1}},
                                                                       {"reward": "0.5"}]}},
     {"instance_rewards": [1.0, 0.5]}),
    ({"type": "x.candidate.evaluated", "data": {"instance_objectives": [{"objectives": {}}]}},
     {"instance_rewards": None}),
    ({"type": "x.candidate.evaluated", "data": {"instance_objectives": [{"objectives": {"score": 1}}]}},
     {"instance_rewards": None, "instance_objectives": None}),
    ({"type": "x.frontier.updated", "data": {"frontier": ["a", 2]}}, {"frontier": ["a", "2"], "frontier_size": 2}),
    ({"type": "x.frontier.updated", "data": {"frontier": ["a", None]}}, {"frontier": [], "frontier_size": 0}),
    ({"type": "x.frontier.updated", "data": {"frontier": ["a"], "frontier_size": "5"}}, {"frontier_size": 5}),
    ({"type": "x.progress", "data": {"rollouts_executed": "12", "total_rollouts": 40}},
     {"rollouts_completed": 12, "rollouts_total": 40}),
    ({"type": "x.progress", "data": {"rollouts_completed": 12.0}}, {"rollouts_completed": 0}),
    ({"type": "x.progress", "data": {"rollouts_completed": 2147483648}}, {"rollouts_completed": 0}),
    ({"type": "x.generation.completed", "data": {"best_reward": 0.9}}, {"best_reward": 0.0}),
    ({"type": "x.generation.completed", "data": {"best_accuracy": "NaN"}}, {"best_reward": None}),
    ({"type": "x.usage.recorded", "data": {"usd_tokens": "0.25", "total_usd": None}},
     {"tokens_usd": 0.25, "total_usd": 0.0, "sandbox_usd": 0.0}),
    ({"type": "x.usage.recorded", "data": {"tokens_usd": 1}}, {"tokens_usd": 0.0}),
    ({"type": "x.termination", "data": {"reason": 3}}, {"reason": "3"}),
    ({"type": "x.termination", "data": {}}, {"reason": "unknown"}),
    ({"type": "x.job.completed", "data": {"reason_terminated": 1.5, "total_candidates": "7"}},
     {"finish_reason": "1.5", "total_candidates": 7, "best_reward": None}),
]


@pytest.mark.parametrize("payload,expected", OPTIMIZATION)
def test_parse_optimization_event(payload, expected):
    d = m.parse_optimization_event(payload)
    assert list(d) == sorted(d)
    assert {k: d[k] for k in expected} == expected


def test_optimization_event_keys():
    assert sorted(m.parse_optimization_event({"type": "x.y"})) == ["category", "data", "event_type"]
    d = m.parse_optimization_event({"type": "x.y", "seq": 1, "timestamp_ms": 2})
    assert d["seq"] == 1 and d["timestamp_ms"] == 2
    cand = m.parse_optimization_event({"type": "a.candidate.evaluated", "data": {"reward": 1}})
    assert list(cand).index("accepted") < list(cand).index("candidate_id") < list(cand).index("category")


# ------------------------------------------------------------ canonical job events

JOB_EVENTS = [
    ({"type": "LEARNING.POLICY.GEPA.JOB.STARTED"}, "j1",
     {"type": "job.started", "job_id": "j1", "seq": 0, "level": "info", "message": "Event: job.started", "data": {},
      "status": "in_progress", "event_kind": "job", "run_id": None, "candidate_id": None}),
    ({"type": "myjob.failed"}, None, {"type": "job.failed", "level": "error", "status": "failed", "job_id": ""}),
    ({"type": "job.cancelled"}, None, {"level": "warn", "status": "cancelled"}),
    ({"type": "job.cancelled", "level": ""}, None, {"level": ""}),
    ({"type": "x.learning.policy.mipro.candidate.new_best", "data": {"version_id": "cand7"}}, None,
     {"type": "candidate.evaluated", "candidate_id": "cand7", "status": "completed", "event_kind": "candidate"}),
    ({"type": "candidate.added", "data": "x", "candidate_id": "c9"}, None,
     {"data": "x", "candidate_id": "c9", "status": None}),
    ({"type": "candidate.added", "data": {"status": "queued"}}, None, {"status": "queued"}),
    ({"type": "candidate.added", "version_id": "v", "data": None}, None, {"candidate_id": None, "data": None}),
    ({"type": "job.started", "ts": 0}, None, {"ts": "1970-01-01T00:00:00+00:00"}),
    ({"type": "job.started", "ts": 1700000000.5}, None, {"ts": "2023-11-14T22:13:20.500+00:00"}),
    ({"type": "job.started", "timestamp": "whenever"}, None, {"ts": "whenever"}),
    ({"type": "job.started", "seq": -4, "job_id": "", "run_id": "r"}, "fallback",
     {"seq": -4, "job_id": "", "run_id": "r"}),
    ({"type": "job.started", "seq": 4.0}, None, {"seq": 0}),
]


@pytest.mark.parametrize("payload,job_id,expected", JOB_EVENTS)
def test_parse_job_event(payload, job_id, expected):
    d = m.parse_job_event(payload, job_id)
    assert list(d) == ["job_id", "seq", "ts", "type", "level", "message", "data", "run_id", "status",
                       "candidate_id", "event_kind"]
    assert {k: d[k] for k in expected} == expected


@pytest.mark.parametrize("payload", [{"type": "job.canceled"}, {"type": "job.queued"}, {"type": ""}, {}, [],
                                     {"type": 3}])
def test_unknown_job_events(payload):
    assert m.parse_job_event(payload, "j") is None


def test_current_time_for_missing_or_unusable_times():
    before = datetime.datetime.now(datetime.timezone.utc)
    for payload in [{"type": "job.started"}, {"type": "job.started", "ts": None, "timestamp": "2024-01-01T00:00:00Z"},
                    {"type": "job.started", "ts": 1e300}]:
        ts = m.parse_job_event(payload)["ts"]
        assert ts.endswith("+00:00")
        assert abs(from_timestamp(ts) - before) < datetime.timedelta(seconds=30)


FULL = {"job_id": "j", "seq": 1, "ts": "2024-01-01T00:00:00Z", "type": "job.started", "level": "info",
        "message": "m"}

VALIDATIONS = [
    ([], False, [("", "Event must be an object")], None),
    ({"type": 5}, False, [(f, f"Required field '{f}' is missing") for f in
                          ["job_id", "seq", "ts", "level", "message"]], None),
    (FULL, True, [], "job.started"),
    ({**FULL, "seq": 5.5, "level": "debug"}, False,
     [("seq", "Expected integer, got 5.5"),
      ("level", """Value 'debug' not in allowed values: ["info", "warn", "error"]""")], "job.started"),
    ({**FULL, "level": 3}, False, [("level", "Expected string, got 3"), ("level", "Expected string enum, got 3")],
     "job.started"),
    ({**FULL, "job_id": None}, False, [("job_id", "Expected string, got null")], "job.started"),
    ({**FULL, "data": None, "run_id": None}, True, [], "job.started"),
    ({**FULL, "data": [1, 2], "run_id": 5}, False,
     [("data", "Expected object, got [1,2]"), ("run_id", "Expected string, got 5")], "job.started"),
    ({**FULL, "seq": 4.0, "extra": 1}, False, [("seq", "Expected integer, got 4.0")], "job.started"),
]


@pytest.mark.parametrize("payload,valid,errors,event_type", VALIDATIONS)
def test_validate_base_event(payload, valid, errors, event_type):
    d = m.validate_base_event(payload)
    assert list(d) == ["valid", "errors", "event_type"]
    assert d["valid"] is valid and d["event_type"] == event_type
    assert [(e["path"], e["message"]) for e in d["errors"]] == errors
    assert all(list(e) == ["path", "message", "schema_path"] and e["schema_path"] is None for e in d["errors"])


# ------------------------------------------------------------ event tables


def test_event_enum_values():
    tables = m.orchestration_event_enum_values()
    assert list(tables) == ["CandidateStatus", "ErrorType", "EventLevel", "EventType", "JobEventType", "JobStatus",
                            "MutationType", "Phase", "TerminationReason"]
    assert [len(t) for t in tables.values()] == [8, 6, 3, 54, 8, 9, 9, 5, 8]
    assert len(set(tables["EventType"].values())) == 37
    assert all(list(t) == sorted(t) for t in tables.values())
    tables["EventType"].clear()
    assert len(m.orchestration_event_enum_values()["EventType"]) == 54


@pytest.mark.parametrize("text,valid", [
    ("learning.policy.gepa.candidate.evaluated", True), ("learning.policy.gepa.job.started", True),
    (" learning.policy.gepa.job.started", False), ("LEARNING.POLICY.GEPA.JOB.STARTED", False),
    ("GEPA_START", False), ("job.started", False), ("", False)])
def test_is_valid_event_type(text, valid):
    assert m.orchestration_is_valid_event_type(text) is valid


@pytest.mark.parametrize("text,literal", [
    ("job.x", '"job.x"'), ("", '""'), ("a\nb", r'"a\nb"'), ('q"\\', r'"q\"\\"'), ("\x1b[31m", r'"\u{1b}[31m"'),
    ("it's", '"it\'s"'),
    # whole characters beyond Latin-1 stay as they are; C1 controls are escaped
    ("событие.日本.😀", '"событие.日本.😀"'), ("straße\x85x", r'"straße\u{85}x"')])
def test_validate_event_type_messages(kit, text, literal):
    with pytest.raises(kit.ValidationError) as e:
        m.orchestration_validate_event_type(text)
    assert str(e.value) == f"Unknown event type: {literal}. Use EventType enum or add new type to events/types.py"
    assert m.orchestration_validate_event_type("learning.policy.mipro.job.paused") == "learning.policy.mipro.job.paused"


# ------------------------------------------------------------ base schemas

SPECIFIC = {"CANDIDATE_ADDED_EVENT_SCHEMA": "candidate.added", "CANDIDATE_COMPLETED_EVENT_SCHEMA": "candidate.completed",
            "CANDIDATE_EVALUATED_EVENT_SCHEMA": "candidate.evaluated", "JOB_COMPLETED_EVENT_SCHEMA": "job.completed",
            "JOB_FAILED_EVENT_SCHEMA": "job.failed", "JOB_STARTED_EVENT_SCHEMA": "job.started"}


@pytest.fixture
def no_network(monkeypatch):
    def refuse(*a, **k):
        raise AssertionError("a schema check tried to open a socket")
    monkeypatch.setattr(socket, "socket", refuse)
    monkeypatch.setattr(socket, "create_connection", refuse)


def registry_of(*schemas):
    return referencing.Registry().with_resources(
        (s["$id"], referencing.Resource.from_contents(s)) for s in schemas)


def test_built_in_document(no_network):
    doc = m.orchestration_base_event_schemas()
    assert sorted(doc) == ["BASE_EVENT_SCHEMAS", "BASE_JOB_EVENT_SCHEMA"] + sorted(SPECIFIC)
    table = doc["BASE_EVENT_SCHEMAS"]
    assert sorted(table) == ["base"] + sorted(SPECIFIC.values())
    assert doc["BASE_JOB_EVENT_SCHEMA"] == table["base"] == m.orchestration_base_job_event_schema()
    for name, event_type in SPECIFIC.items():
        assert doc[name] == table[event_type] == m.orchestration_get_base_schema(name)
    assert m.orchestration_get_base_schema("base") is None and m.orchestration_get_base_schema("job.failed") is None
    for schema in table.values():
        Draft202012Validator.check_schema(schema)
        assert schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
        assert re.fullmatch(r"https://[^/]+/schemas/events/[a-z-]+\.json", schema["$id"])


SCHEMA_CASES = [
    ("base", FULL, True),
    ("base", {**FULL, "seq": -1}, False),
    ("base", {**FULL, "level": "debug"}, False),
    ("base", {**FULL, "extra": 1}, False),
    ("base", {**FULL, "run_id": None, "data": {"x": 1}}, True),
    ("base", {k: v for k, v in FULL.items() if k != "message"}, False),
    ("candidate.evaluated", {**FULL, "type": "candidate.evaluated", "data": {"candidate_id": "c", "reward": 0.5}},
     True),
    ("candidate.evaluated", {**FULL, "type": "candidate.evaluated", "data": {"candidate_id": "c"}}, False),
    ("candidate.evaluated", {**FULL, "type": "job.started", "data": {"candidate_id": "c", "reward": 1}}, False),
    ("candidate.added", {**FULL, "type": "candidate.added", "data": {"candidate_id": "c", "status": "in_progress",
                                                                     "parent_id": None}}, True),
    ("candidate.completed", {**FULL, "type": "candidate.completed", "data": {"candidate_id": "c",
                                                                             "status": "pending"}}, False),
    ("job.failed", {**FULL, "type": "job.failed", "level": "error", "data": {"error": "x"}}, True),
    ("job.failed", {**FULL, "type": "job.failed", "level": "info", "data": {}}, False),
    ("job.completed", {**FULL, "type": "job.completed", "data": {"best_reward": None, "total_candidates": 3}}, True),
    ("job.started", {**FULL, "data": {"status": "completed"}}, False),
]


@pytest.mark.parametrize("name,event,valid", SCHEMA_CASES)
def test_built_in_schemas_accept_and_refuse(no_network, name, event, valid):
    table = m.orchestration_base_event_schemas()["BASE_EVENT_SCHEMAS"]
    validator = Draft202012Validator(table[name], registry=registry_of(*table.values()))
    assert validator.is_valid(event) is valid
    # The base event check agrees wherever the schema checks nothing more.
    if name == "base" and event.get("seq", 0) >= 0 and "extra" not in event:
        assert m.validate_base_event(event)["valid"] is valid


def test_merge_event_schema(no_network):
    base = m.orchestration_get_base_schema("CANDIDATE_EVALUATED_EVENT_SCHEMA")
    original = copy.deepcopy(base)
    ext = {"description": "d", "properties": {"score": {"type": "number"}}, "required": ["score", "reward"]}
    merged = m.orchestration_merge_event_schema(base, ext, "gepa", "candidate.evaluated")
    assert base == original
    assert merged["$id"].endswith("/schemas/events/gepa/candidate-evaluated.json")
    assert merged["title"] == "GEPACandidateEvaluatedEvent" and merged["description"] == "d"
    data = merged["allOf"][1]["properties"]["data"]
    assert sorted(data["properties"]) == sorted(["candidate_id", "generation", "is_pareto", "mutation_type",
                                                 "parent_id", "reward", "status", "version_id", "score"])
    assert data["required"] == ["candidate_id", "reward", "score"]
    Draft202012Validator.check_schema(merged)
    # The base's relative "$ref" is kept: from the merged schema's own
    # "$id" it names a document under the algorithm's folder, which a
    # registry must hold for the reference to resolve.
    assert merged["allOf"][0] == {"$ref": "base-job-event.json"}
    table = m.orchestration_base_event_schemas()["BASE_EVENT_SCHEMAS"]
    event = {**FULL, "type": "candidate.evaluated", "data": {"candidate_id": "c", "reward": 0.5, "score": 1}}
    with pytest.raises(referencing.exceptions.Unresolvable):
        Draft202012Validator(merged, registry=registry_of(*table.values())).is_valid(event)
    moved = {**table["base"], "$id": merged["$id"].rsplit("/", 1)[0] + "/base-job-event.json"}
    validator = Draft202012Validator(merged, registry=registry_of(moved))
    assert validator.is_valid(event)
    assert not validator.is_valid({**event, "data": {"candidate_id": "c", "reward": 0.5}})


@pytest.mark.parametrize("have,added,expected", [
    (["a"], ["b", "a", "b", "c"], ["a", "b", "c"]),
    # Integers and floats stay apart; each compares by exact value among its own.
    ([1], [1.0, 1, 1.0, 2**64 - 1, -1, -0.0, 0.0], [1, 1.0, 2**64 - 1, -1, -0.0]),
    ([2**53], [2**53 + 1, float(2**53), float(2**53 + 2), 2**53 + 1], [2**53, 2**53 + 1, float(2**53), float(2**53 + 2)]),
    ([[1], {"k": 1}], [[1.0], [1], {"k": 1.0}, {"k": 1}, [1.0], None, None, True],
     [[1], {"k": 1}, [1.0], {"k": 1.0}, None, True]),
    (["a", "a"], ["a", float("nan")], ["a", "a", None]),
])
def test_merge_adds_each_required_name_not_present(have, added, expected):
    base = {"allOf": [{"properties": {"data": {"required": have}}}]}
    merged = m.orchestration_merge_event_schema(base, {"required": added}, "gepa", "a.b")
    assert repr(merged["allOf"][0]["properties"]["data"]["required"]) == repr(expected)


def test_merge_titles_and_edge_inputs():
    base = m.orchestration_get_base_schema("JOB_STARTED_EVENT_SCHEMA")
    merged = m.orchestration_merge_event_schema(base, {}, "mipro", "candidate.new_best")
    assert merged["title"] == "MIPROCandidateNew_bestEvent" and merged["$id"].endswith("/mipro/candidate-new_best.json")
    odd = m.orchestration_merge_event_schema(base, None, "gepa", "job..started")
    assert odd["title"] == "GEPAJobStartedEvent" and odd["$id"].endswith("/gepa/job--started.json")
    job_base = m.orchestration_base_job_event_schema()
    only = m.orchestration_merge_event_schema(job_base, {"properties": {"x": {}}}, "gepa", "job.x")
    assert {k for k in job_base if job_base[k] != only[k]} == {"$id", "title"}
    bare = {"allOf": [{}, {"properties": {"data": {}}}]}
    assert m.orchestration_merge_event_schema(bare, 5, "a", "b")["allOf"][1]["properties"]["data"] == {"properties": {}}
    required = {"allOf": [{"properties": {"data": {"required": [1]}}}]}
    ext = {"required": [1.0, 1, "x"]}
    assert m.orchestration_merge_event_schema(required, ext, "a", "b")["allOf"][0]["properties"]["data"][
        "required"] == [1, 1.0, "x"]
    for value in ["s", 5, [1], None]:
        assert m.orchestration_merge_event_schema(value, {}, "a", "b") == value
    with pytest.raises(TypeError, match="algorithm"):
        m.orchestration_merge_event_schema(object(), {}, 5, "b")
