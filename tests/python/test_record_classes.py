"""The data record classes: construction, from_dict, to_dict, __repr__,
attribute access and their errors, class by class."""

from __future__ import annotations

import copy
import enum
import inspect
import json
import os
import pickle
import subprocess
import sys
import textwrap
import threading

import orvan_ai_py as m
import pytest
from conftest import skip_if_child_met_interpreter_bound

# Every class with its keys in wire order (the order of __repr__ and of the
# array form) and the smallest keyword set it accepts.
CLASSES = {
    "CriterionExample": (["content", "expected_score", "explanation"], {"content": "c", "expected_score": 1}),
    "Criterion": (
        ["id", "description", "weight", "required", "scale_max", "examples"],
        {"id": "a", "description": "d"},
    ),
    "Rubric": (["version", "goal_text", "criteria", "aggregation", "metadata"], {"version": "v"}),
    "CriterionScoreData": (["score", "reason", "weight", "normalized_score", "passed"], {"score": 0.5}),
    "RubricAssignment": (
        ["criterion_scores", "total", "rubric_ref", "summary", "all_required_passed", "normalized_total"],
        {},
    ),
    "Judgement": (["rubric_assignment", "annotation", "passed", "confidence", "source", "judged_at"], {}),
    "ObjectiveSpec": (
        ["key", "direction", "units", "description", "target", "min_value", "max_value"],
        {"key": "reward", "direction": "maximize"},
    ),
    "RewardObservation": (
        ["value", "reward_type", "scope", "source", "objective_key", "event_id", "turn_number", "metadata"],
        {"value": 0.5},
    ),
    "OutcomeObjectiveAssignment": (["objectives", "session_id", "trace_id", "metadata"], {"objectives": {}}),
    "EventObjectiveAssignment": (
        ["event_id", "objectives", "turn_number", "metadata"],
        {"event_id": "e1", "objectives": {}},
    ),
    "InstanceObjectiveAssignment": (
        ["instance_id", "objectives", "split", "metadata"],
        {"instance_id": "i", "objectives": {}},
    ),
    "OutcomeRewardRecord": (
        [
            "session_id",
            "total_reward",
            "objective_key",
            "achievements_count",
            "total_steps",
            "metadata",
            "annotation",
            "created_at",
        ],
        {"session_id": "s", "total_reward": 2},
    ),
    "EventRewardRecord": (
        [
            "event_id",
            "session_id",
            "reward_value",
            "objective_key",
            "reward_type",
            "key",
            "turn_number",
            "source",
            "annotation",
            "created_at",
        ],
        {"event_id": "e", "session_id": "s", "reward_value": 1},
    ),
    "RewardAggregates": (["mean", "median", "std", "n", "min_value", "max_value"], {"mean": 1}),
    "CalibrationExample": (
        ["session_trace", "event_rewards", "outcome_reward", "metadata"],
        {"session_trace": None, "event_rewards": [], "outcome_reward": 0},
    ),
    "GoldExample": (
        ["summary", "gold_score", "gold_reasoning", "session_trace", "metadata"],
        {"summary": "s", "gold_score": 0.9, "gold_reasoning": "r"},
    ),
    "ContextOverride": (
        [
            "file_artifacts",
            "preflight_script",
            "env_vars",
            "mutation_type",
            "created_at",
            "override_id",
            "source",
            "priority",
        ],
        {},
    ),
    "ContextOverrideStatus": (
        [
            "override_id",
            "overall_status",
            "error_type",
            "error_message",
            "files_applied",
            "files_failed",
            "env_vars_applied",
            "preflight_succeeded",
            "duration_ms",
        ],
        {"overall_status": "applied"},
    ),
    "Artifact": (
        [
            "content",
            "content_type",
            "metadata",
            "artifact_id",
            "trace_correlation_id",
            "size_bytes",
            "sha256",
            "storage",
            "created_at",
            "name",
            "description",
        ],
        {"content": "hello"},
    ),
    "ArtifactBundle": (["artifacts", "total_size_bytes", "metadata"], {}),
}


# The trace record classes share the frame and these tests.
BASE_KEYS = ["system_instance_id", "time_record", "metadata", "event_metadata"]
CAIS_KEYS = BASE_KEYS + ["model_name", "provider", "input_tokens", "output_tokens", "total_tokens", "cost_usd",
                         "latency_ms", "span_id", "trace_id", "call_records", "system_state_before",
                         "system_state_after"]
ENVIRONMENT_KEYS = BASE_KEYS + ["reward", "terminated", "truncated", "system_state_before", "system_state_after"]
RUNTIME_KEYS = BASE_KEYS + ["actions"]
EVENT_KEYS = {"cais": CAIS_KEYS, "environment": ENVIRONMENT_KEYS, "runtime": RUNTIME_KEYS}
WHEN = "2024-05-01T10:00:00Z"
CALL_RECORD_KEYS = [
    "call_id", "api_type", "provider", "model_name", "schema_version", "started_at", "completed_at", "latency_ms",
    "request_params", "input_messages", "input_text", "tool_choice", "output_messages", "outputs", "output_text",
    "output_tool_calls", "tool_results", "usage", "finish_reason", "choice_index", "chunks", "request_raw_json",
    "response_raw_json", "metadata", "provider_request_id", "request_server_timing", "outcome", "error",
    "token_traces", "safety", "refusal", "redactions"]
TRACE_CLASSES = {
    "TimeRecord": (["event_time", "message_time"], {}),
    "SessionMessageContent": (["text", "json_payload"], {}),
    "BaseEventFields": (BASE_KEYS, {}),
    "LMCAISEvent": (CAIS_KEYS, {}),
    "EnvironmentEvent": (ENVIRONMENT_KEYS, {}),
    "RuntimeEvent": (RUNTIME_KEYS, {}),
    "TracingEvent": (["event_type"] + RUNTIME_KEYS, {"event_type": "runtime"}),
    "SessionEventMarkovBlanketMessage": (["content", "message_type", "time_record", "metadata"], {}),
    "SessionTimeStep": (["step_id", "step_index", "timestamp", "turn_number", "events", "markov_blanket_messages",
                         "step_metadata", "completed_at"], {"timestamp": WHEN}),
    "SessionTrace": (["session_id", "created_at", "session_time_steps", "event_history",
                      "markov_blanket_message_history", "metadata"], {"created_at": WHEN}),
    "LLMUsage": (["input_tokens", "output_tokens", "total_tokens", "reasoning_tokens", "reasoning_input_tokens",
                  "reasoning_output_tokens", "cache_read_tokens", "cache_write_tokens", "billable_input_tokens",
                  "billable_output_tokens", "cost_usd"], {}),
    "LLMRequestParams": (["temperature", "top_p", "max_tokens", "stop", "top_k", "presence_penalty",
                          "frequency_penalty", "repetition_penalty", "seed", "n", "best_of", "response_format",
                          "json_mode", "tool_config", "raw_params"], {}),
    "LLMContentPart": (["type", "text", "data", "mime_type", "uri", "base64_data", "size_bytes", "sha256", "width",
                        "height", "duration_ms", "sample_rate", "channels", "language"], {}),
    "LLMMessage": (["role", "parts", "name", "tool_call_id", "metadata"], {}),
    "ToolCallSpec": (["name", "arguments_json", "arguments", "call_id", "index", "parent_call_id", "metadata"], {}),
    "ToolCallResult": (["call_id", "output_text", "exit_code", "status", "error_message", "started_at",
                        "completed_at", "duration_ms", "metadata"], {}),
    "LLMChunk": (["sequence_index", "received_at", "event_type", "choice_index", "raw_json", "delta_text", "delta",
                  "metadata"], {"received_at": WHEN}),
    "LLMCallRecord": (CALL_RECORD_KEYS, {}),
}
CLASSES.update(TRACE_CLASSES)

# The orchestration records share the frame and these tests too (the
# job-event classes, whose dicts differ from their JSON form, have their own).
PROGRAM_CANDIDATE_KEYS = [
    "candidate_id", "generation", "stages", "parent_id", "mutation_type", "mutation_params", "reward", "val_reward",
    "minibatch_reward", "seed_rewards", "seed_info", "instance_rewards", "objectives", "instance_objectives",
    "newly_solved_seeds", "artifact_refs", "success_statuses", "token_usage", "cost_usd", "timestamp_ms",
    "evaluation_duration_ms", "transformation", "prompt_length", "status", "context_override_bundle_id",
    "context_overrides", "override_application_status", "override_application_errors", "context_snapshot_ref"]
CLASSES.update({
    "MutationTypeStats": (["attempts", "acceptances", "acceptance_rate"],
                          {"attempts": 4, "acceptances": 1, "acceptance_rate": 0.25}),
    "MutationSummary": (["by_mutation_type", "total_attempts", "total_acceptances"],
                        {"by_mutation_type": {}, "total_attempts": 0, "total_acceptances": 0}),
    "SeedAnalysis": (["hard_seeds", "easy_seeds", "baseline_failures", "total_seeds_evaluated", "total_candidates"],
                     {"hard_seeds": [], "easy_seeds": [], "baseline_failures": [], "total_seeds_evaluated": 0,
                      "total_candidates": 0}),
    "PhaseSummary": (["phase", "duration_seconds", "rollouts_completed", "candidates_evaluated", "best_reward",
                      "extra"], {"phase": "p"}),
    "StageInfo": (["instruction", "rules", "temperature", "prompts"], {"instruction": "x"}),
    "SeedInfo": (["seed", "query", "expected", "predicted", "correct", "reward"], {"seed": 1}),
    "TokenUsage": (["prompt_tokens", "completion_tokens", "total_tokens", "reasoning_tokens", "cached_tokens"],
                   {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}),
    "ProgramCandidate": (PROGRAM_CANDIDATE_KEYS, {"candidate_id": "c", "generation": 0}),
})
# Readers name the record, which differs from the class in two cases.
RECORD_NAMES = {"SessionMessageContent": "MessageContent",
                "SessionEventMarkovBlanketMessage": "MarkovBlanketMessage"}
# Records read from an object only.
NO_ARRAY_FORM = {"LMCAISEvent", "EnvironmentEvent", "RuntimeEvent", "TracingEvent"}

NAMES = list(CLASSES)


def keys_of(name, d):
    """The keys of a record's form, in declaration order (a tracing event's
    depend on its kind)."""
    if name == "TracingEvent":
        return ["event_type"] + EVENT_KEYS[d["event_type"]]
    return CLASSES[name][0]


def expectation(name):
    if name == "TracingEvent":
        return "internally tagged enum TracingEvent"
    return "struct " + RECORD_NAMES.get(name, name)


def cls(name):
    return getattr(m, name)


def repr_json(obj):
    """The JSON text inside ``Name(...)``, parsed with key order kept."""
    text = repr(obj)
    name = type(obj).__name__
    assert text.startswith(name + "(") and text.endswith(")")
    return json.loads(text[len(name) + 1 : -1], object_pairs_hook=list)


# ------------------------------------------------------------ class shape


@pytest.mark.parametrize("name", NAMES)
def test_class_shape(name):
    c = cls(name)
    assert c.__name__ == name
    assert c.__module__ == "builtins"
    assert c.__doc__ in ("", None) or c.__doc__ == ""
    assert c.__text_signature__ == "(**kwargs)"
    assert inspect.signature(c.from_dict) == inspect.Signature(
        [inspect.Parameter("payload", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    )
    for method in ("to_dict", "model_dump", "dict"):
        assert getattr(c, method).__text_signature__ == "($self)"
    with pytest.raises(TypeError):

        class Sub(c):  # noqa: F841 - the class is final
            pass

    obj = c(**CLASSES[name][1])
    assert not hasattr(obj, "__dict__")
    # The fields are not class attributes: the directory does not list them.
    assert not set(CLASSES[name][0]) & set(dir(obj))
    assert obj == obj and obj != c(**CLASSES[name][1])
    with pytest.raises(TypeError):
        pickle.dumps(obj)


@pytest.mark.parametrize("name", NAMES)
def test_writes_every_key_in_both_orders(name):
    keys, minimal = CLASSES[name]
    obj = cls(name)(**minimal)
    d = obj.to_dict()
    assert list(d) == sorted(keys)
    assert [k for k, _ in repr_json(obj)] == keys
    assert obj.model_dump() == d and obj.dict() == d
    assert obj.to_dict() is not d
    for key in keys:
        assert getattr(obj, key) == d[key]
    # The compact text and the dict hold the same values.
    assert json.loads(repr(obj)[len(name) + 1 : -1]) == d


# Text beyond ASCII (several scripts, past the 8- and 16-byte blocks the
# converter takes at once) in every field that takes text or a map.
NON_ASCII = "Ünïcødé Привет 你好 😀 " * 2
NON_ASCII_MAP = {"ключ": NON_ASCII, "中": [NON_ASCII, "é"], "émoji 😀": {"z": 1, "a": "ÿ"}, "b": "x"}


def with_text(name):
    keys, minimal = CLASSES[name]
    payload = cls(name)(**minimal).to_dict()
    for key in keys:
        for value in (NON_ASCII, NON_ASCII_MAP, [NON_ASCII]):
            trial = dict(payload, **{key: value})
            try:
                cls(name).from_dict(trial)
            except ValueError:
                continue
            payload = trial
            break
    return cls(name).from_dict(payload)


def sorted_everywhere(v):
    if isinstance(v, dict):
        return list(v) == sorted(v) and all(sorted_everywhere(x) for x in v.values())
    if isinstance(v, list):
        return all(sorted_everywhere(x) for x in v)
    return True


@pytest.mark.parametrize("name", NAMES)
def test_dicts_hold_text_beyond_ascii(name):
    obj = with_text(name)
    d = obj.to_dict()
    # The compact text of __repr__ comes from another writer.
    assert d == json.loads(repr(obj)[len(name) + 1 : -1])
    assert sorted_everywhere(d)
    for key in d:
        assert getattr(obj, key) == d[key]


@pytest.mark.parametrize("name", NAMES)
def test_array_form_and_instance_round_trip(name):
    keys, minimal = CLASSES[name]
    obj = cls(name)(**minimal)
    d = obj.to_dict()
    values = [d[k] for k in keys]
    if name in NO_ARRAY_FORM:
        kind = "struct " + ("RuntimeEvent" if name == "TracingEvent" else name)
        with pytest.raises(ValueError) as e:
            cls(name).from_dict(values)
        assert str(e.value) == f"invalid type: sequence, expected {kind}"
    else:
        assert cls(name).from_dict(values).to_dict() == d
        with pytest.raises(ValueError, match=r"^invalid length %d, expected fewer elements in array$" % (len(keys) + 1)):
            cls(name).from_dict(values + [None])
    assert cls(name).from_dict(d).to_dict() == d
    again = obj.from_dict(obj)
    assert type(again) is type(obj) and again is not obj and again.to_dict() == d
    with pytest.raises(ValueError) as e:
        cls(name).from_dict(5)
    assert str(e.value) == f"invalid type: integer `5`, expected {expectation(name)}"
    with pytest.raises(ValueError) as e:
        cls(name).from_dict(None)
    assert str(e.value) == f"invalid type: null, expected {expectation(name)}"


# ------------------------------------------------------------ defaults

DEFAULTS = [
    ("RewardObservation", {"value": 0.5}, {
        "value": 0.5, "reward_type": "sparse", "scope": "outcome", "source": "container",
        "objective_key": "reward", "event_id": None, "turn_number": None, "metadata": {}}),
    ("RewardObservation", {"value": 1}, {"value": 1.0}),
    ("EventRewardRecord", {"event_id": "e", "session_id": "s", "reward_value": 1, "objective_key": "accuracy",
                           "source": None}, {
        "reward_value": 1.0, "objective_key": "accuracy", "reward_type": None, "key": None,
        "turn_number": None, "source": None, "annotation": {}, "created_at": None}),
    ("OutcomeRewardRecord", {"session_id": "s", "total_reward": 2}, {
        "total_reward": 2.0, "objective_key": "reward", "achievements_count": 0, "total_steps": 0,
        "metadata": {}, "annotation": {}, "created_at": None}),
    ("RewardAggregates", {"mean": 1}, {
        "mean": 1.0, "median": 0.0, "std": 0.0, "n": 0, "min_value": None, "max_value": None}),
    ("RewardAggregates", {"mean": 1, "min_value": float("inf")}, {"min_value": None}),
    ("CalibrationExample", {"session_trace": None, "event_rewards": [1, 0.5], "outcome_reward": 0},
     {"session_trace": None, "event_rewards": [1.0, 0.5], "metadata": {}}),
    ("GoldExample", {"summary": "s", "gold_score": 0.9, "gold_reasoning": "r"},
     {"session_trace": None, "metadata": {}}),
    ("GoldExample", {"summary": "s", "gold_score": 1, "gold_reasoning": "r", "session_trace": {"b": 1, "a": [2]}},
     {"gold_score": 1.0, "session_trace": {"a": [2], "b": 1}}),
    ("ObjectiveSpec", {"key": "cost_usd", "direction": "minimize", "target": 5},
     {"target": 5.0, "units": None, "min_value": None, "max_value": None, "description": None}),
    ("ObjectiveSpec", {"key": "latency_ms", "direction": "minimize", "min_value": 10, "max_value": 1, "target": 50},
     {"min_value": 10.0, "max_value": 1.0, "target": 50.0}),
    ("ObjectiveSpec", {"key": "reward", "direction": {"minimize": None}, "target": float("nan")},
     {"direction": "minimize", "target": None}),
    ("EventObjectiveAssignment", {"event_id": "e1", "objectives": {"reward": 1, "accuracy": 0.5}},
     {"objectives": {"accuracy": 0.5, "reward": 1.0}, "turn_number": None, "metadata": {}}),
    ("EventObjectiveAssignment", {"event_id": "e1", "objectives": {1: 0.5}, "turn_number": 2147483647},
     {"objectives": {"1": 0.5}, "turn_number": 2147483647}),
    ("OutcomeObjectiveAssignment", {"objectives": {"reward": 0.8}},
     {"session_id": None, "trace_id": None, "metadata": {}}),
    ("InstanceObjectiveAssignment", {"instance_id": "i7", "objectives": {"reward": 1}, "split": "test"},
     {"split": "test", "objectives": {"reward": 1.0}}),
    ("Rubric", {"version": "r-1"}, {
        "goal_text": None, "criteria": [], "aggregation": "weighted_sum", "metadata": {}}),
    ("Rubric", {"version": "v", "aggregation": "anything at all", "extra": 1}, {"aggregation": "anything at all"}),
    ("Criterion", {"id": "a", "description": "d", "weight": 2, "scale_max": None},
     {"weight": 2.0, "required": False, "scale_max": None, "examples": []}),
    ("Criterion", {"id": "a", "description": "d", "scale_max": float("nan")}, {"scale_max": None}),
    ("Judgement", {}, {"rubric_assignment": None, "annotation": {}, "passed": None, "confidence": None,
                       "source": None, "judged_at": None}),
    ("Judgement", {"rubric_assignment": {}}, {"rubric_assignment": {
        "all_required_passed": None, "criterion_scores": {}, "normalized_total": None, "rubric_ref": None,
        "summary": None, "total": 0.0}}),
    ("RubricAssignment", {"criterion_scores": {"clarity": {"score": 0.5}}}, {"total": 0.0, "criterion_scores": {
        "clarity": {"normalized_score": None, "passed": None, "reason": None, "score": 0.5, "weight": 1.0}}}),
    ("ArtifactBundle", {}, {"artifacts": [], "metadata": {}, "total_size_bytes": None}),
    ("ArtifactBundle", {"artifacts": [m.Artifact(content="a")]}, {"artifacts": [m.Artifact(content="a").to_dict()]}),
    ("ContextOverride", {}, {"env_vars": {}, "file_artifacts": {}, "priority": None, "source": None}),
    ("ContextOverrideStatus", {"status": "applied"}, {"overall_status": "applied", "files_applied": []}),
    ("Artifact", {"content": {"b": 1, "a": {"d": 1, "c": 2}}}, {"content": {"a": {"c": 2, "d": 1}, "b": 1}}),
    ("Artifact", {"content": b"xyz"}, {"content": "<bytes len=3>"}),
]


@pytest.mark.parametrize("name,kwargs,expected", DEFAULTS)
def test_constructed_values(name, kwargs, expected):
    d = cls(name)(**kwargs).to_dict()
    assert {k: d[k] for k in expected} == expected
    for k, v in expected.items():
        assert type(d[k]) is type(v)
    assert "extra" not in d and "status" not in d


def test_dicts_are_sorted_at_every_level():
    c = m.Rubric(version="v", criteria=[{"id": "a", "description": "d"}], metadata={"z": 1, "a": {"y": 1, "b": 2}})
    d = c.to_dict()
    assert list(d["criteria"][0]) == sorted(d["criteria"][0])
    assert list(d["metadata"]) == ["a", "z"] and list(d["metadata"]["a"]) == ["b", "y"]
    # __repr__ keeps declaration order inside nested records too.
    crit = dict(repr_json(c))["criteria"][0]
    assert [k for k, _ in crit] == CLASSES["Criterion"][0]


def test_repr_texts():
    assert repr(m.RewardObservation(value=0.5)) == (
        'RewardObservation({"value":0.5,"reward_type":"sparse","scope":"outcome","source":"container",'
        '"objective_key":"reward","event_id":null,"turn_number":null,"metadata":{}})'
    )
    assert repr(m.ObjectiveSpec(key="reward", direction="maximize")) == (
        'ObjectiveSpec({"key":"reward","direction":"maximize","units":null,"description":null,'
        '"target":null,"min_value":null,"max_value":null})'
    )
    assert repr(m.Criterion(id="a", description="d", weight=2)) == (
        'Criterion({"id":"a","description":"d","weight":2.0,"required":false,"scale_max":null,"examples":[]})'
    )


# ------------------------------------------------------------ errors

RT_ALL = "one of `shaped`, `sparse`, `penalty`, `evaluator`, `human`, `achievement`, `achievement_delta`, " \
         "`unique_achievement_delta`"
OK_ALL = "one of `reward`, `latency_ms`, `cost_usd`, `tokens_total`, `turns_count`"
SPEC = {"key": "reward", "direction": "maximize"}
OBS = {"value": 1}

ERRORS = [
    # missing keys, first in declaration order; present keys' type errors first
    ("Artifact", {}, "missing field `content`"),
    ("ContextOverrideStatus", {}, "missing field `overall_status`"),
    ("Rubric", {}, "missing field `version`"),
    ("Criterion", {}, "missing field `id`"),
    ("Criterion", {"id": "a"}, "missing field `description`"),
    ("CriterionExample", {"content": "c"}, "missing field `expected_score`"),
    ("CriterionScoreData", {}, "missing field `score`"),
    ("ObjectiveSpec", {}, "missing field `key`"),
    ("ObjectiveSpec", {"key": "reward"}, "missing field `direction`"),
    ("EventObjectiveAssignment", {"event_id": "e1"}, "missing field `objectives`"),
    ("EventObjectiveAssignment", {"objectives": {}}, "missing field `event_id`"),
    ("OutcomeObjectiveAssignment", {}, "missing field `objectives`"),
    ("RewardObservation", {}, "missing field `value`"),
    ("EventRewardRecord", {}, "missing field `event_id`"),
    ("CalibrationExample", {"event_rewards": [1, 0.5], "outcome_reward": 1}, "missing field `session_trace`"),
    ("GoldExample", {"summary": "s", "gold_score": 0.9}, "missing field `gold_reasoning`"),
    ("Criterion", {"weight": "x"}, 'invalid type: string "x", expected f64'),
    ("Rubric", {"criteria": [{"id": "a"}]}, "missing field `description`"),
    # kinds
    ("Criterion", {"id": "a", "description": "d", "required": 1}, "invalid type: integer `1`, expected a boolean"),
    ("Criterion", {"id": "a", "description": "d", "weight": None}, "invalid type: null, expected f64"),
    ("Criterion", {"id": "a", "description": "d", "weight": True}, "invalid type: boolean `true`, expected f64"),
    ("Criterion", {"id": "a", "description": "d", "weight": float("nan")}, "invalid type: null, expected f64"),
    ("Rubric", {"version": "v", "criteria": None}, "invalid type: null, expected a sequence"),
    ("Rubric", {"version": "v", "metadata": None}, "invalid type: null, expected a map"),
    ("Rubric", {"version": "v", "aggregation": None}, "invalid type: null, expected a string"),
    ("Rubric", {"version": "v", "criteria": ["a"]}, 'invalid type: string "a", expected struct Criterion'),
    ("RewardObservation", {"value": None}, "invalid type: null, expected f64"),
    ("RewardObservation", {"value": float("nan")}, "invalid type: null, expected f64"),
    ("RewardObservation", {**OBS, "scope": "global"},
     "unknown variant `global`, expected `event` or `outcome`"),
    ("RewardObservation", {**OBS, "reward_type": "dense"}, f"unknown variant `dense`, expected {RT_ALL}"),
    ("RewardObservation", {**OBS, "objective_key": "accuracy"}, f"unknown variant `accuracy`, expected {OK_ALL}"),
    ("RewardObservation", {**OBS, "source": None}, "invalid type: null, expected string or map"),
    ("RewardObservation", {**OBS, "scope": {}}, "invalid value: map, expected map with a single key"),
    ("RewardObservation", {**OBS, "scope": {"event": None, "outcome": None}},
     "invalid value: map, expected map with a single key"),
    ("RewardObservation", {**OBS, "scope": {"event": 1}}, "invalid type: integer `1`, expected unit"),
    ("RewardObservation", {**OBS, "turn_number": 2147483648},
     "invalid value: integer `2147483648`, expected i32"),
    ("RewardObservation", {**OBS, "metadata": None}, "invalid type: null, expected a map"),
    ("RewardAggregates", {"mean": 1, "n": 2.5}, "invalid type: floating point `2.5`, expected i32"),
    ("RewardAggregates", {"mean": 1, "median": None}, "invalid type: null, expected f64"),
    ("OutcomeRewardRecord", {"session_id": "s", "total_reward": 1, "total_steps": None},
     "invalid type: null, expected i32"),
    ("EventRewardRecord", {"event_id": "e", "session_id": "s", "reward_value": 1, "objective_key": None},
     "invalid type: null, expected a string"),
    ("CalibrationExample", {"session_trace": 1, "event_rewards": [1, None], "outcome_reward": 1},
     "invalid type: null, expected f64"),
    ("CalibrationExample", {"session_trace": 1, "event_rewards": 5, "outcome_reward": 1},
     "invalid type: integer `5`, expected a sequence"),
    ("ObjectiveSpec", {"key": "accuracy", "direction": "maximize"}, f"unknown variant `accuracy`, expected {OK_ALL}"),
    ("ObjectiveSpec", {"key": "reward", "direction": "up"}, "unknown variant `up`, expected `maximize` or `minimize`"),
    ("ObjectiveSpec", {"key": "reward", "direction": "MAXIMIZE"},
     "unknown variant `MAXIMIZE`, expected `maximize` or `minimize`"),
    ("ObjectiveSpec", {"key": "reward", "direction": None}, "invalid type: null, expected string or map"),
    ("ObjectiveSpec", {"key": "reward", "direction": 1}, "invalid type: integer `1`, expected string or map"),
    ("ObjectiveSpec", {**SPEC, "target": True}, "invalid type: boolean `true`, expected f64"),
    ("EventObjectiveAssignment", {"event_id": "e", "objectives": {"reward": None}}, "invalid type: null, expected f64"),
    ("EventObjectiveAssignment", {"event_id": "e", "objectives": {"reward": False}},
     "invalid type: boolean `false`, expected f64"),
    ("EventObjectiveAssignment", {"event_id": "e", "objectives": [1, 2]}, "invalid type: sequence, expected a map"),
    ("EventObjectiveAssignment", {"event_id": "e", "objectives": None}, "invalid type: null, expected a map"),
    ("EventObjectiveAssignment", {"event_id": "e", "objectives": {"reward": float("inf")}},
     "invalid type: null, expected f64"),
    ("EventObjectiveAssignment", {"event_id": "e", "objectives": {}, "turn_number": 1.5},
     "invalid type: floating point `1.5`, expected i32"),
    ("InstanceObjectiveAssignment", {"instance_id": 7, "objectives": {}},
     "invalid type: integer `7`, expected a string"),
    ("Artifact", {"content": 5}, "data did not match any variant of untagged enum ArtifactContent"),
    ("Artifact", {"content": None}, "data did not match any variant of untagged enum ArtifactContent"),
    ("Artifact", {"content": "x", "size_bytes": 1.0}, "invalid type: floating point `1.0`, expected i64"),
    ("ArtifactBundle", {"artifacts": [{}]}, "missing field `content`"),
    ("ContextOverride", {"priority": 2**31}, "invalid value: integer `2147483648`, expected i32"),
    ("ContextOverride", {"env_vars": {"A": 1}}, "invalid type: integer `1`, expected a string"),
    ("ContextOverrideStatus", {"overall_status": "done"},
     "unknown variant `done`, expected one of `applied`, `partial`, `failed`, `skipped`"),
    ("ContextOverrideStatus", {"overall_status": "applied", "status": "applied"},
     "duplicate field `overall_status`"),
    ("ContextOverrideStatus", {"status": "applied", "files_failed": None}, "invalid type: null, expected a sequence"),
    # the bridge
    ("RewardObservation", {"value": 2**64}, "JSON number out of range"),
    ("RewardObservation", {"value": -(2**63) - 1}, "JSON number out of range"),
]


@pytest.mark.parametrize("name,kwargs,message", ERRORS)
def test_construction_errors(name, kwargs, message):
    with pytest.raises(ValueError) as e:
        cls(name)(**kwargs)
    assert type(e.value) is ValueError
    assert str(e.value) == message
    # from_dict reads the same object the same way.
    with pytest.raises(ValueError) as e:
        cls(name).from_dict(kwargs)
    assert str(e.value) == message


# The reader's description of a string keeps every character beyond Latin-1
# whole (Cyrillic, CJK, emoji, accented Latin) and escapes only controls, C1
# ones included; each way a payload reaches a reader gives the same text.
TEXT = ["привет", "задача-日本", "😀🎉", "Straße", "Āé", "a\x85b\x9f", "\x1b[0m"]
SHOWN = ["привет", "задача-日本", "😀🎉", "Straße", "Āé", "a\\u{85}b\\u{9f}", "\\u{1b}[0m"]
READS = [
    ("SeedInfo(seed=…)", lambda t: m.SeedInfo(seed=t), "i64"),
    ("SeedInfo.from_dict", lambda t: m.SeedInfo.from_dict({"seed": t}), "i64"),
    ("assignment", lambda t: setattr(m.SeedInfo(seed=1), "reward", t), "f64"),
    ("TokenUsage", lambda t: m.TokenUsage(prompt_tokens=t, completion_tokens=1, total_tokens=1), "i64"),
    ("Rubric.from_dict", lambda t: m.Rubric.from_dict(t), "struct Rubric"),
    ("normalize_reward_observation", lambda t: m.normalize_reward_observation({"value": t}), "f64"),
    ("JobEvent", lambda t: m.JobEvent(job_id="j", seq=t, ts="t", type="x", level="info", message="m"), "i64"),
]


@pytest.mark.parametrize("label,read,expected", READS, ids=[r[0] for r in READS])
@pytest.mark.parametrize("text,shown", list(zip(TEXT, SHOWN)), ids=range(len(TEXT)))
def test_reader_messages_keep_whole_characters(label, read, expected, text, shown):
    with pytest.raises(ValueError) as e:
        read(text)
    assert str(e.value) == f'invalid type: string "{shown}", expected {expected}'


FROM_DICT_ERRORS = [
    ("RewardObservation", [], "invalid length 0, expected struct RewardObservation with 8 elements"),
    ("ObjectiveSpec", ["reward"], "invalid length 1, expected struct ObjectiveSpec with 7 elements"),
    ("ObjectiveSpec", ["reward", "maximize", None, None, None, None, None, None],
     "invalid length 8, expected fewer elements in array"),
    ("Criterion", ["a"], "invalid length 1, expected struct Criterion with 6 elements"),
    ("Criterion", ["a", "d", 1, False, None, [], 7], "invalid length 7, expected fewer elements in array"),
    ("Artifact", [], "invalid length 0, expected struct Artifact with 11 elements"),
    ("Rubric", "r-1", 'invalid type: string "r-1", expected struct Rubric'),
    ("Rubric", None, "invalid type: null, expected struct Rubric"),
    ("ObjectiveSpec", 5, "invalid type: integer `5`, expected struct ObjectiveSpec"),
    ("EventRewardRecord", ["e", "s"], "invalid length 2, expected struct EventRewardRecord with 10 elements"),
    ("GoldExample", ["s", 1], "invalid length 2, expected struct GoldExample with 5 elements"),
]


@pytest.mark.parametrize("name,payload,message", FROM_DICT_ERRORS)
def test_from_dict_errors(name, payload, message):
    with pytest.raises(ValueError) as e:
        cls(name).from_dict(payload)
    assert str(e.value) == message


def test_context_override_status_array_needs_its_status():
    # Positional input must reach overall_status, the second position.
    with pytest.raises(ValueError, match=r"^invalid length \d, expected struct ContextOverrideStatus with 9 elements$"):
        m.ContextOverrideStatus.from_dict([])
    assert m.ContextOverrideStatus.from_dict([None, "partial"]).overall_status == "partial"


FROM_DICT_OK = [
    ("RewardObservation", [0.5], {"value": 0.5}),
    ("ObjectiveSpec", ["reward", "minimize"], {"key": "reward", "direction": "minimize"}),
    ("Criterion", ["a", "d"], {"id": "a", "description": "d"}),
    ("Judgement", [], {}),
    ("ArtifactBundle", {"artifacts": [m.Artifact(content="x")]}, {"artifacts": [{"content": "x"}]}),
]


@pytest.mark.parametrize("name,payload,kwargs", FROM_DICT_OK)
def test_from_dict_accepts(name, payload, kwargs):
    assert cls(name).from_dict(payload).to_dict() == cls(name)(**kwargs).to_dict()


def test_binding_errors():
    with pytest.raises(TypeError) as e:
        m.Artifact("x")
    assert str(e.value) == "Artifact.__new__() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError) as e:
        m.Artifact("x", "y", content="z")
    assert str(e.value) == "Artifact.__new__() takes 0 positional arguments but 2 were given"
    with pytest.raises(TypeError, match=r"^Artifact\.from_dict\(\) missing 1 required positional argument"):
        m.Artifact.from_dict()
    with pytest.raises(TypeError, match=r"^Artifact\.from_dict\(\) takes 1 positional argument"):
        m.Artifact.from_dict({}, {})
    with pytest.raises(TypeError, match=r"^Artifact\.from_dict\(\) got an unexpected keyword argument 'data'$"):
        m.Artifact.from_dict(data={})
    with pytest.raises(TypeError, match=r"^Artifact\.from_dict\(\) got multiple values for argument 'payload'$"):
        m.Artifact.from_dict({}, payload={})
    assert m.Artifact.from_dict(payload={"content": "k"}).content == "k"
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        m.Artifact(content="x").to_dict(1)


# ------------------------------------------------------------ attributes


def test_attribute_reads():
    obs = m.RewardObservation(value=1, weight=2)
    assert obs.value == 1.0 and type(obs.value) is float
    assert obs.event_id is None and obs.metadata == {}
    with pytest.raises(AttributeError) as e:
        obs.weight
    assert str(e.value) == "RewardObservation has no attribute 'weight'"
    assert not hasattr(obs, "weight")
    assert callable(obs.to_dict)  # methods come first
    assert obs.__class__ is m.RewardObservation
    s = m.ContextOverrideStatus(status="applied")
    with pytest.raises(AttributeError, match=r"^ContextOverrideStatus has no attribute 'status'$"):
        s.status
    with pytest.raises(AttributeError, match=r"^ContextOverrideStatus has no attribute 'status'$"):
        s.status = "failed"


def test_returned_containers_are_copies():
    r = m.Rubric(version="v", criteria=[{"id": "a", "description": "d"}], metadata={"k": [1], "m": {"n": [{}]}})
    # The first read and the later ones (served from the kept value) alike.
    for _ in range(3):
        crit = r.criteria
        crit.append({"id": "b"})
        crit[0]["id"] = "z"
        crit[0]["examples"].append(1)
        meta = r.metadata
        meta["k"].append(2)
        meta["m"]["n"][0]["x"] = 1
        meta["new"] = 1
    assert r.criteria == [m.Criterion(id="a", description="d").to_dict()]
    assert r.metadata == {"k": [1], "m": {"n": [{}]}}
    assert r.criteria is not r.criteria
    assert r.metadata["m"]["n"] is not r.metadata["m"]["n"]


ASSIGNMENTS = [
    # (class, kwargs, attribute, value, expected read back or exception message)
    ("ObjectiveSpec", SPEC, "units", "ms", "ms"),
    ("ObjectiveSpec", {**SPEC, "units": "ms"}, "units", None, None),
    ("ObjectiveSpec", SPEC, "direction", "minimize", "minimize"),
    ("ObjectiveSpec", SPEC, "target", 3, 3.0),
    ("ObjectiveSpec", SPEC, "direction", "sideways", "unknown variant `sideways`, expected `maximize` or `minimize`"),
    ("RewardObservation", OBS, "value", None, "invalid type: null, expected f64"),
    ("EventRewardRecord", {"event_id": "e", "session_id": "s", "reward_value": 1}, "objective_key", "latency_ms",
     "latency_ms"),
    ("Artifact", {"content": "x"}, "metadata", None, "invalid type: null, expected a map"),
    ("Artifact", {"content": "x", "name": "n"}, "name", None, None),
    ("Artifact", {"content": "x"}, "content", 5, "data did not match any variant of untagged enum ArtifactContent"),
    ("Artifact", {"content": "x"}, "content", b"xy", "eHk="),
    ("ContextOverrideStatus", {"status": "failed"}, "files_failed", ["a", "b"], ["a", "b"]),
    ("ContextOverrideStatus", {"status": "failed"}, "overall_status", "applied", "applied"),
    ("ContextOverrideStatus", {"status": "failed"}, "overall_status", "done",
     "unknown variant `done`, expected one of `applied`, `partial`, `failed`, `skipped`"),
    ("Criterion", {"id": "a", "description": "d"}, "weight", "x", 'invalid type: string "x", expected f64'),
    ("Rubric", {"version": "v"}, "criteria", [{"id": "a", "description": "d"}, {"id": "b"}],
     "missing field `description`"),
    ("Rubric", {"version": "v"}, "criteria", [m.Criterion(id="a", description="d")],
     [m.Criterion(id="a", description="d").to_dict()]),
    ("RewardObservation", OBS, "value", 2**64, "JSON number out of range"),
]


@pytest.mark.parametrize("name,kwargs,attr,value,expected", ASSIGNMENTS)
def test_attribute_assignment(name, kwargs, attr, value, expected):
    obj = cls(name)(**kwargs)
    before = obj.to_dict()
    assert getattr(obj, attr) == before[attr]  # read (and kept) before the assignment
    if isinstance(expected, str) and (" " in expected):
        with pytest.raises(ValueError) as e:
            setattr(obj, attr, value)
        assert str(e.value) == expected
        assert obj.to_dict() == before
        assert getattr(obj, attr) == before[attr]
    else:
        setattr(obj, attr, value)
        assert getattr(obj, attr) == expected
        after = obj.to_dict()
        assert {k: v for k, v in after.items() if k != attr} == {k: v for k, v in before.items() if k != attr}


def test_assignment_and_deletion_of_non_fields():
    spec = m.ObjectiveSpec(**SPEC)
    for attr in ("weight", "to_dict", "__class__", "__doc__"):
        with pytest.raises(AttributeError) as e:
            setattr(spec, attr, 2)
        assert str(e.value) == f"ObjectiveSpec has no attribute '{attr}'"
    for attr in ("units", "weight", "to_dict"):
        with pytest.raises(AttributeError) as e:
            delattr(spec, attr)
        assert str(e.value) == "can't delete attribute"
    assert spec.to_dict() == m.ObjectiveSpec(**SPEC).to_dict()


class Key(str, enum.Enum):
    LATENCY = "latency_ms"


def test_bridge_conversions_reach_the_reader():
    assert m.ObjectiveSpec(key=Key.LATENCY, direction="minimize").key == "latency_ms"
    assert m.Artifact(content=b"xyz").content == "<bytes len=3>"
    assert m.Artifact.from_dict({"content": b"xyz"}).content == "eHl6"
    assert m.ArtifactBundle(artifacts=(m.Artifact(content="a"),)).artifacts[0]["content"] == "a"


def test_self_containing_payload_fails_cleanly():
    payload = {"content": "x"}
    payload["metadata"] = payload
    with pytest.raises(Exception) as e:
        m.Artifact.from_dict(payload)
    assert isinstance(e.value, (ValueError, RecursionError))
    art = m.Artifact(content="x")
    with pytest.raises((ValueError, RecursionError)):
        art.metadata = payload
    assert art.metadata == {}


# ------------------------------------------------------------ borrows


class ReadsTarget:
    """Reads the instance being assigned to while its assignment converts."""

    def __init__(self):
        self.target = None
        self.seen = []

    def to_dict(self):
        for op in (lambda t: t.to_dict(), repr, lambda t: t.units):
            try:
                op(self.target)
            except RuntimeError as e:
                self.seen.append(str(e))
        try:
            self.target.units = "x"
        except RuntimeError as e:
            self.seen.append(str(e))
        return {"nested": 1}


def test_access_during_assignment_is_refused():
    spec = m.ObjectiveSpec(**SPEC)
    assert spec.units is None  # kept from now on: the kept value is refused too
    value = ReadsTarget()
    value.target = spec
    with pytest.raises(ValueError) as e:
        spec.description = value
    # The conversion calls to_dict of the value; every access it tries is
    # refused, and the converted dict is then refused as a description.
    assert value.seen == ["Already mutably borrowed"] * 3 + ["Already borrowed"]
    assert str(e.value) == "invalid type: map, expected a string"
    assert spec.description is None
    # The instance is free again afterwards.
    spec.units = "ms"
    assert spec.units == "ms"


def test_instances_shared_between_threads():
    spec = m.ObjectiveSpec(**SPEC)
    errors = []

    def work(i):
        try:
            for _ in range(200):
                spec.units = str(i)
                spec.to_dict()
                repr(spec)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert spec.units in {"0", "1", "2", "3"}


def test_copy_is_not_supported_but_identity_is():
    spec = m.ObjectiveSpec(**SPEC)
    assert hash(spec) == hash(spec)
    with pytest.raises(TypeError):
        copy.copy(spec)


# ------------------------------------------------------------ trace records

TRACE_VALUES = [
    ("TimeRecord", {"event_time": 5}, {"event_time": 5.0, "message_time": None}),
    ("TimeRecord", {"event_time": 1.5, "message_time": 7}, {"event_time": 1.5, "message_time": 7}),
    ("SessionMessageContent", {"text": "hi", "other": 1}, {"text": "hi", "json_payload": None}),
    ("LLMUsage", {"cost_usd": 2}, {"cost_usd": 2.0, "input_tokens": None}),
    ("LLMCallRecord", {}, {"chunks": None, "metadata": {}, "output_tool_calls": [], "call_id": ""}),
    ("LLMCallRecord", {"chunks": []}, {"chunks": []}),
    ("LLMCallRecord", {"started_at": "2024-05-01T12:00:00.5+02:00"}, {"started_at": "2024-05-01T10:00:00.500Z"}),
    ("ToolCallResult", {"completed_at": "2024-05-01 12:00:00 UTC"}, {"completed_at": "2024-05-01T12:00:00Z"}),
    ("LMCAISEvent", {"event_type": "runtime", "model_name": "m"}, {"model_name": "m", "call_records": None}),
    ("EnvironmentEvent", {"reward": 1, "terminated": True}, {"reward": 1.0, "truncated": False}),
    ("TracingEvent", {"event_type": "cais", "cost_usd": float("nan")}, {"event_type": "cais", "cost_usd": None}),
    ("SessionEventMarkovBlanketMessage", {"content": ["t", "{}"]}, {"content": {"json_payload": "{}", "text": "t"}}),
    ("SessionTimeStep", {"turn_number": None, "completed_at": None, "timestamp": WHEN},
     {"turn_number": None, "completed_at": None, "timestamp": WHEN}),
    ("BaseEventFields", {"time_record": m.TimeRecord(event_time=2)},
     {"time_record": {"event_time": 2.0, "message_time": None}}),
]


@pytest.mark.parametrize("name,kwargs,expected", TRACE_VALUES)
def test_trace_record_values(name, kwargs, expected):
    d = cls(name)(**kwargs).to_dict()
    assert {k: d[k] for k in expected} == expected
    assert "other" not in d


TRACE_ERRORS = [
    ("TracingEvent", {}, "missing field `event_type`"),
    ("TracingEvent", {"event_type": "CAIS"}, "unknown variant `CAIS`, expected one of `cais`, `environment`, `runtime`"),
    ("TimeRecord", {"message_time": 1.5}, "invalid type: floating point `1.5`, expected i64"),
    ("TimeRecord", {"event_time": None}, "invalid type: null, expected f64"),
    ("SessionMessageContent", {"json_payload": {"a": 1}}, "invalid type: map, expected a string"),
    ("LLMMessage", {"role": None}, "invalid type: null, expected a string"),
    ("LLMMessage", {"parts": ["x"]}, 'invalid type: string "x", expected struct LLMContentPart'),
    ("LLMContentPart", {"width": 3000000000}, "invalid value: integer `3000000000`, expected i32"),
    ("LLMContentPart", {"size_bytes": 2**63}, "invalid value: integer `9223372036854775808`, expected i64"),
    ("LLMRequestParams", {"stop": "x"}, 'invalid type: string "x", expected a sequence'),
    ("LLMChunk", {"sequence_index": None}, "invalid type: null, expected i32"),
    ("ToolCallResult", {"started_at": 12}, "invalid type: integer `12`, expected an RFC 3339 formatted date and time string"),
    ("ToolCallResult", {"started_at": "2024-05-01T12:00"}, "premature end of input"),
    ("ToolCallResult", {"started_at": "2024-05-01T12:00Z"}, "input contains invalid characters"),
    ("ToolCallResult", {"started_at": "2024-05-01T12:00:00Z!"}, "trailing input"),
    ("SessionTimeStep", {"events": None}, "invalid type: null, expected a sequence"),
    ("EnvironmentEvent", {"reward": "x", "time_record": 5}, 'invalid type: string "x", expected f64'),
    ("SessionTrace", {"session_time_steps": [{"step_index": 2**31}]}, "invalid value: integer `2147483648`, expected i32"),
]


@pytest.mark.parametrize("name,kwargs,message", TRACE_ERRORS)
def test_trace_record_errors(name, kwargs, message):
    for make in (lambda: cls(name)(**kwargs), lambda: cls(name).from_dict(kwargs)):
        with pytest.raises(ValueError) as e:
            make()
        assert str(e.value) == message


def test_trace_texts_and_names():
    c = m.SessionMessageContent(text="hi")
    assert repr(c) == 'SessionMessageContent({"text":"hi","json_payload":null})'
    assert list(c.to_dict()) == ["json_payload", "text"]
    e = m.TracingEvent(event_type="runtime", actions=[1, -2])
    assert repr(e).startswith('TracingEvent({"event_type":"runtime","system_instance_id":""')
    assert "event_type" not in m.RuntimeEvent(actions=[1]).to_dict()
    for name, payload, text in [("SessionMessageContent", 5, "invalid type: integer `5`, expected struct MessageContent"),
                                ("TracingEvent", "x", 'invalid type: string "x", expected internally tagged enum TracingEvent'),
                                ("LMCAISEvent", [], "invalid type: sequence, expected struct LMCAISEvent")]:
        with pytest.raises(ValueError) as err:
            cls(name).from_dict(payload)
        assert str(err.value) == text
    with pytest.raises(AttributeError, match=r"^SessionMessageContent has no attribute 'nope'$"):
        c.nope
    with pytest.raises(AttributeError, match=r"^SessionEventMarkovBlanketMessage has no attribute 'x'$"):
        m.SessionEventMarkovBlanketMessage().x = 1


def test_trace_attribute_assignment():
    e = m.TracingEvent(event_type="runtime", actions=[1])
    assert e.event_type == "runtime" and e.actions == [1] and e.time_record["event_time"] == 0.0
    with pytest.raises(ValueError, match="unknown variant `bogus`"):
        e.event_type = "bogus"
    assert e.event_type == "runtime"
    e.event_type = "environment"  # the same keys read as the other kind
    assert e.to_dict()["reward"] == 0.0 and "actions" not in e.to_dict()
    cais = m.LMCAISEvent(model_name="m")
    cais.system_instance_id = "sys"
    cais.metadata = {"k": 1}
    assert (cais.system_instance_id, cais.metadata) == ("sys", {"k": 1})
    with pytest.raises(ValueError, match="invalid type: string \"x\", expected f64"):
        m.TimeRecord().event_time = "x"
    msg = m.SessionEventMarkovBlanketMessage()
    msg.content = m.SessionMessageContent(text="t")
    assert msg.content == {"json_payload": None, "text": "t"}
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del msg.content
    with pytest.raises(TypeError) as err:
        msg.__setattr__(5, 1)
    assert str(err.value) == "argument 'name': 'int' object cannot be converted to 'PyString'"
    step = m.SessionTimeStep(timestamp=WHEN)
    step.completed_at = "2024-05-01T12:00:00+02:00"
    assert step.completed_at == WHEN


# A JSON value nested far deeper than a small thread stack could hold in
# recursive calls: the repr is written whole all the same. Each case runs in
# its own interpreter, so a crash fails the case instead of the run.
@pytest.mark.parametrize(("depth", "stack", "recursion_limit"), [
    (2990, 256 * 1024, 5000),
    (900, 64 * 1024, None),
    (3, 64 * 1024, None),
])
def test_repr_of_deep_json_on_a_thread_with_a_small_stack(depth, stack, recursion_limit):
    code = textwrap.dedent(f"""
        import sys, threading
        import orvan_ai_py as m
        if {recursion_limit!r}:
            sys.setrecursionlimit({recursion_limit!r})
        d = {{}}
        for _ in range({depth}):
            d = {{"a": d}}
        a = m.Artifact.from_dict({{"content": "c", "metadata": {{"d": d}}}})
        threading.stack_size({stack})
        out = []
        t = threading.Thread(target=lambda: out.append(repr(a)))
        t.start()
        t.join()
        print(out[0] == repr(a), out[0].count('{{"a":'))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    skip_if_child_met_interpreter_bound(result)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", str(depth)]
