"""The record normalising functions and the enumeration table."""

from __future__ import annotations

import collections
import datetime
import decimal
import enum
import inspect
import sys
import types

import orvan_ai_py as m
import pytest

NORMALIZERS = {
    "normalize_rubric": ("Rubric", ["version", "goal_text", "criteria", "aggregation", "metadata"]),
    "normalize_judgement": ("Judgement", ["rubric_assignment", "annotation", "passed", "confidence", "source",
                                          "judged_at"]),
    "normalize_objective_spec": ("ObjectiveSpec", ["key", "direction", "units", "description", "target",
                                                   "min_value", "max_value"]),
    "normalize_reward_observation": ("RewardObservation", ["value", "reward_type", "scope", "source",
                                                           "objective_key", "event_id", "turn_number", "metadata"]),
    "normalize_outcome_reward_record": ("OutcomeRewardRecord", ["session_id", "total_reward", "objective_key",
                                                                "achievements_count", "total_steps", "metadata",
                                                                "annotation", "created_at"]),
    "normalize_event_reward_record": ("EventRewardRecord", ["event_id", "session_id", "reward_value",
                                                            "objective_key", "reward_type", "key", "turn_number",
                                                            "source", "annotation", "created_at"]),
    "normalize_context_override": ("ContextOverride", ["file_artifacts", "preflight_script", "env_vars",
                                                       "mutation_type", "created_at", "override_id", "source",
                                                       "priority"]),
    "normalize_artifact": ("Artifact", ["content", "content_type", "metadata", "artifact_id",
                                        "trace_correlation_id", "size_bytes", "sha256", "storage", "created_at",
                                        "name", "description"]),
}

PAYLOADS = {
    "normalize_rubric": {"version": "1"},
    "normalize_judgement": {},
    "normalize_objective_spec": {"key": "reward", "direction": "maximize"},
    "normalize_reward_observation": {"value": 1},
    "normalize_outcome_reward_record": {"session_id": "s", "total_reward": 2},
    "normalize_event_reward_record": {"event_id": "e", "session_id": "s", "reward_value": 1},
    "normalize_context_override": {},
    "normalize_artifact": {"content": "hello"},
}


@pytest.mark.parametrize("fn", list(NORMALIZERS))
def test_result_in_wire_order_equal_to_the_class(fn):
    class_name, keys = NORMALIZERS[fn]
    f = getattr(m, fn)
    assert f.__text_signature__ == "(payload)"
    assert inspect.signature(f) == inspect.Signature(
        [inspect.Parameter("payload", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    )
    payload = PAYLOADS[fn]
    out = f(payload)
    assert list(out) == keys
    assert out == getattr(m, class_name)(**payload).to_dict()
    assert f(payload=payload) == out and f(payload) is not out
    with pytest.raises(TypeError):
        f()
    with pytest.raises(TypeError):
        f(payload, payload)


def test_values_and_nested_order():
    assert m.normalize_reward_observation({"value": 1}) == {
        "value": 1.0, "reward_type": "sparse", "scope": "outcome", "source": "container",
        "objective_key": "reward", "event_id": None, "turn_number": None, "metadata": {},
    }
    assert type(m.normalize_reward_observation({"value": 1})["value"]) is float
    rubric = m.normalize_rubric({"version": "1", "criteria": [{"id": "a", "description": "d"}],
                                 "metadata": {"x": {"b": 1, "a": 2}}})
    # Nested records keep wire order; free JSON values are sorted.
    assert list(rubric["criteria"][0]) == ["id", "description", "weight", "required", "scale_max", "examples"]
    assert list(rubric["metadata"]["x"]) == ["a", "b"]
    j = m.normalize_judgement({"rubric_assignment": {"criterion_scores": {"c": {"score": 1}}}})
    assert list(j["rubric_assignment"]) == ["criterion_scores", "total", "rubric_ref", "summary",
                                            "all_required_passed", "normalized_total"]
    assert list(j["rubric_assignment"]["criterion_scores"]["c"]) == ["score", "reason", "weight",
                                                                     "normalized_score", "passed"]
    assert m.normalize_objective_spec(["reward", "maximize"]) == m.normalize_objective_spec(
        {"key": "reward", "direction": "maximize", "extra": 1})
    assert m.normalize_objective_spec({"key": "reward", "direction": "maximize", "target": float("nan")})[
        "target"] is None
    assert m.normalize_reward_observation({"value": 2**64 - 1})["value"] == float(2**64 - 1)
    assert m.normalize_reward_observation({"value": -(2**63)})["value"] == float(-(2**63))


class Plain(enum.Enum):
    A = 1.5


class Seq(collections.abc.Sequence):
    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("payload,expected", [
    (("reward", "maximize"), "reward"),
    (Seq(["reward", "maximize"]), "reward"),
    (types.MappingProxyType({"key": "cost_usd", "direction": "minimize"}), "cost_usd"),
    (collections.OrderedDict(key="latency_ms", direction="minimize"), "latency_ms"),
])
def test_containers_accepted(payload, expected):
    assert m.normalize_objective_spec(payload)["key"] == expected


def test_sets_and_ranges_as_lists():
    out = m.normalize_rubric({"version": "v", "criteria": frozenset(), "metadata": {"r": range(3), "s": {1}}})
    assert out["criteria"] == [] and out["metadata"] == {"r": [0, 1, 2], "s": [1]}
    with pytest.raises(ValueError, match="^invalid length 7, expected fewer elements in array$"):
        m.normalize_judgement((None, {}, None, None, None, None, None))


@pytest.mark.parametrize("fn,payload,message", [
    ("normalize_objective_spec", {"key": "reward"}, "missing field `direction`"),
    ("normalize_event_reward_record", {}, "missing field `event_id`"),
    ("normalize_rubric", 5, "invalid type: integer `5`, expected struct Rubric"),
    ("normalize_rubric", None, "invalid type: null, expected struct Rubric"),
    ("normalize_objective_spec", m.ObjectiveSpec(key="reward", direction="maximize"), "unsupported type ObjectiveSpec"),
    ("normalize_judgement", {1: 2}, "unexpected type: 'int' object cannot be converted to 'PyString'"),
    ("normalize_artifact", {"content": b"x"}, "invalid type: byte array, expected any valid JSON value"),
    ("normalize_artifact", {"content": bytearray(b"x")},
     "unexpected type: 'bytearray' object cannot be converted to 'PyBytes'"),
    ("normalize_reward_observation", {"value": 2**64}, "JSON number out of range"),
    ("normalize_reward_observation", {"value": decimal.Decimal(1)}, "unsupported type Decimal"),
    ("normalize_artifact", {"content": "x", "created_at": datetime.date(2020, 1, 1)}, "unsupported type date"),
    ("normalize_reward_observation", {"value": Plain.A}, "unsupported type Plain"),
    ("normalize_context_override", {"priority": 2**31}, "invalid value: integer `2147483648`, expected i32"),
])
def test_errors(fn, payload, message):
    with pytest.raises(ValueError) as e:
        getattr(m, fn)(payload)
    assert str(e.value) == message


def self_containing_dict(fn):
    payload = dict(PAYLOADS.get(fn, {}))
    payload["metadata"] = payload
    return payload


def self_containing_list(fn):
    payload = [{"content": "x"}]
    payload.append(payload)
    return {**PAYLOADS.get(fn, {}), "metadata": {"k": payload}}


def nested(depth, make):
    value = None
    for _ in range(depth):
        value = make(value)
    return value


def deep_dicts(fn):
    return {**PAYLOADS.get(fn, {}), "metadata": nested(100_000, lambda v: {"a": v})}


def deep_lists(fn):
    return nested(100_000, lambda v: [v])


def deep_tuples(fn):
    return {**PAYLOADS.get(fn, {}), "metadata": {"k": nested(100_000, lambda v: (v,))}}


# The two trace normalisers read their payload the same way.
ALL_NORMALIZERS = [*NORMALIZERS, "normalize_trace", "normalize_llm_call_record"]
TOO_DEEP = [self_containing_dict, self_containing_list, deep_dicts, deep_lists, deep_tuples]


@pytest.mark.parametrize("shape", TOO_DEEP, ids=[f.__name__ for f in TOO_DEEP])
@pytest.mark.parametrize("fn", ALL_NORMALIZERS)
def test_too_deep_payloads_raise_value_error(fn, shape):
    with pytest.raises(ValueError) as e:
        getattr(m, fn)(shape(fn))
    assert type(e.value) is ValueError
    assert str(e.value) == "maximum recursion depth exceeded while converting a Python object to JSON"
    assert isinstance(e.value.__cause__, RecursionError)
    # Nothing is left behind: the same function still works.
    assert getattr(m, fn)(PAYLOADS.get(fn, {})) is not None


def test_too_deep_payloads_with_a_raised_recursion_limit():
    # The native depth has a cap of its own; it also ends in ValueError.
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(200_000)
    try:
        with pytest.raises(ValueError, match="^maximum recursion depth exceeded"):
            m.normalize_artifact(deep_dicts("normalize_artifact"))
    finally:
        sys.setrecursionlimit(old)


def test_data_enum_values():
    a = m.data_enum_values()
    b = m.data_enum_values()
    assert a == b and a is not b and a["ObjectiveKey"] is not b["ObjectiveKey"]
    assert list(a) == sorted(a) and len(a) == 18
    assert list(a) == [
        "AdaptiveBatchLevel", "AdaptiveCurriculumLevel", "GraphType", "InferenceMode", "JobStatus", "JobType",
        "ObjectiveDirection", "ObjectiveKey", "OptimizationMode", "OrvanModelName", "OutputMode", "ProviderName",
        "RewardScope", "RewardSource", "RewardType", "SuccessStatus", "TrainingType", "VerifierMode",
    ]
    assert a["ObjectiveKey"] == {"COST_USD": "cost_usd", "LATENCY_MS": "latency_ms", "REWARD": "reward"}
    assert a["AdaptiveBatchLevel"] == {"HIGH": "HIGH", "LOW": "LOW", "MODERATE": "MODERATE", "NONE": "NONE"}
    assert sum(len(t) for t in a.values()) == 71
    for table in a.values():
        assert list(table) == sorted(table)
    a["ObjectiveKey"]["X"] = "x"
    assert "X" not in m.data_enum_values()["ObjectiveKey"]
    with pytest.raises(TypeError):
        m.data_enum_values(1)
    assert m.data_enum_values.__text_signature__ == "()"
