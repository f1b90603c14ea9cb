"""Round trips over generated records: every rendering of a record class
(dict, array form, compact text, attributes, normaliser) agrees with the
others and reads back to the same record."""

from __future__ import annotations

import json

import orvan_ai_py as m
from hypothesis import given, settings
from hypothesis import strategies as st

from test_record_classes import CLASSES, NO_ARRAY_FORM, keys_of

I32 = st.integers(-(2**31), 2**31 - 1)
I64 = st.integers(-(2**63), 2**63 - 1)
F64 = st.floats(allow_nan=False, allow_infinity=False) | st.integers(-(2**53), 2**53)
TEXT = st.text(max_size=12)
JSON = st.recursive(
    st.none() | st.booleans() | I64 | st.floats(allow_nan=False, allow_infinity=False) | TEXT,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(TEXT, inner, max_size=3),
    max_leaves=8,
)
JSON_MAP = st.dictionaries(TEXT, JSON, max_size=3)
STR_MAP = st.dictionaries(TEXT, TEXT, max_size=3)
NUM_MAP = st.dictionaries(TEXT, F64, max_size=3)


def opt(s):
    return st.none() | s


def record(required, optional):
    """Keyword sets: all required keys, any subset of the optional ones."""
    return st.fixed_dictionaries(required, optional=optional)


REWARD_TYPE = st.sampled_from(["shaped", "sparse", "penalty", "evaluator", "human", "achievement",
                               "achievement_delta", "unique_achievement_delta"])
REWARD_SOURCE = st.sampled_from(["container", "verifier", "fused", "environment", "runner", "evaluator", "human"])
OBJECTIVE_KEY = st.sampled_from(["reward", "latency_ms", "cost_usd", "tokens_total", "turns_count"])

CRITERION_EXAMPLE = record({"content": TEXT, "expected_score": F64}, {"explanation": opt(TEXT)})
CRITERION = record({"id": TEXT, "description": TEXT},
                   {"weight": F64, "required": st.booleans(), "scale_max": opt(F64),
                    "examples": st.lists(CRITERION_EXAMPLE, max_size=2)})
SCORE = record({"score": F64}, {"reason": opt(TEXT), "weight": F64, "normalized_score": opt(F64),
                                "passed": opt(st.booleans())})
ASSIGNMENT = record({}, {"criterion_scores": st.dictionaries(TEXT, SCORE, max_size=2), "total": F64,
                         "rubric_ref": opt(TEXT), "summary": opt(TEXT), "all_required_passed": opt(st.booleans()),
                         "normalized_total": opt(F64)})
ARTIFACT = record({"content": TEXT | JSON_MAP},
                  {"content_type": opt(TEXT), "metadata": JSON_MAP, "artifact_id": opt(TEXT),
                   "trace_correlation_id": opt(TEXT), "size_bytes": opt(I64), "sha256": opt(TEXT),
                   "storage": opt(JSON_MAP), "created_at": opt(TEXT), "name": opt(TEXT), "description": opt(TEXT)})
STRATEGIES = {
    "CriterionExample": CRITERION_EXAMPLE,
    "Criterion": CRITERION,
    "Rubric": record({"version": TEXT}, {"goal_text": opt(TEXT), "criteria": st.lists(CRITERION, max_size=2),
                                         "aggregation": TEXT, "metadata": JSON_MAP}),
    "CriterionScoreData": SCORE,
    "RubricAssignment": ASSIGNMENT,
    "Judgement": record({}, {"rubric_assignment": opt(ASSIGNMENT), "annotation": JSON_MAP,
                             "passed": opt(st.booleans()), "confidence": opt(F64), "source": opt(TEXT),
                             "judged_at": opt(TEXT)}),
    "ObjectiveSpec": record({"key": OBJECTIVE_KEY, "direction": st.sampled_from(["maximize", "minimize"])},
                            {"units": opt(TEXT), "description": opt(TEXT), "target": opt(F64),
                             "min_value": opt(F64), "max_value": opt(F64)}),
    "RewardObservation": record({"value": F64}, {"reward_type": REWARD_TYPE,
                                                 "scope": st.sampled_from(["event", "outcome"]),
                                                 "source": REWARD_SOURCE, "objective_key": OBJECTIVE_KEY,
                                                 "event_id": opt(TEXT), "turn_number": opt(I32),
                                                 "metadata": JSON_MAP}),
    "OutcomeObjectiveAssignment": record({"objectives": NUM_MAP}, {"session_id": opt(TEXT), "trace_id": opt(TEXT),
                                                                   "metadata": JSON_MAP}),
    "EventObjectiveAssignment": record({"event_id": TEXT, "objectives": NUM_MAP},
                                       {"turn_number": opt(I32), "metadata": JSON_MAP}),
    "InstanceObjectiveAssignment": record({"instance_id": TEXT, "objectives": NUM_MAP},
                                          {"split": opt(TEXT), "metadata": JSON_MAP}),
    "OutcomeRewardRecord": record({"session_id": TEXT, "total_reward": F64},
                                  {"objective_key": TEXT, "achievements_count": I32, "total_steps": I32,
                                   "metadata": JSON_MAP, "annotation": JSON_MAP, "created_at": opt(TEXT)}),
    "EventRewardRecord": record({"event_id": TEXT, "session_id": TEXT, "reward_value": F64},
                                {"objective_key": TEXT, "reward_type": opt(REWARD_TYPE), "key": opt(TEXT),
                                 "turn_number": opt(I32), "source": opt(REWARD_SOURCE), "annotation": JSON_MAP,
                                 "created_at": opt(TEXT)}),
    "RewardAggregates": record({"mean": F64}, {"median": F64, "std": F64, "n": I32, "min_value": opt(F64),
                                               "max_value": opt(F64)}),
    "CalibrationExample": record({"session_trace": JSON, "event_rewards": st.lists(F64, max_size=4),
                                  "outcome_reward": F64}, {"metadata": JSON_MAP}),
    "GoldExample": record({"summary": TEXT, "gold_score": F64, "gold_reasoning": TEXT},
                          {"session_trace": JSON, "metadata": JSON_MAP}),
    "ContextOverride": record({}, {"file_artifacts": STR_MAP, "preflight_script": opt(TEXT), "env_vars": STR_MAP,
                                   "mutation_type": opt(TEXT), "created_at": opt(TEXT), "override_id": opt(TEXT),
                                   "source": opt(TEXT), "priority": opt(I32)}),
    "ContextOverrideStatus": record(
        {"overall_status": st.sampled_from(["applied", "partial", "failed", "skipped"])},
        {"override_id": opt(TEXT), "error_type": opt(st.sampled_from(["validation", "path_traversal", "permission",
                                                                      "size_limit", "timeout", "runtime",
                                                                      "not_found", "unknown"])),
         "error_message": opt(TEXT), "files_applied": st.lists(TEXT, max_size=2),
         "files_failed": st.lists(TEXT, max_size=2), "env_vars_applied": st.lists(TEXT, max_size=2),
         "preflight_succeeded": opt(st.booleans()), "duration_ms": opt(I64)}),
    "Artifact": ARTIFACT,
    "ArtifactBundle": record({}, {"artifacts": st.lists(ARTIFACT, max_size=2), "total_size_bytes": opt(I64),
                                  "metadata": JSON_MAP}),
}

# The trace records.
import datetime as _dt  # noqa: E402

UTC_TEXT = st.datetimes(min_value=_dt.datetime(1, 1, 1), max_value=_dt.datetime(9999, 12, 30),
                        timezones=st.sampled_from([_dt.timezone.utc, _dt.timezone(_dt.timedelta(hours=5, minutes=30)),
                                                   _dt.timezone(-_dt.timedelta(hours=8))])).map(
    lambda d: d.isoformat())
TIME_RECORD = record({}, {"event_time": F64, "message_time": opt(I64)})
CONTENT = record({}, {"text": opt(TEXT), "json_payload": opt(TEXT)})
BASE = {"system_instance_id": TEXT, "time_record": TIME_RECORD, "metadata": JSON_MAP,
        "event_metadata": opt(st.lists(JSON, max_size=2))}
PART = record({}, {"type": TEXT, "text": opt(TEXT), "data": JSON, "size_bytes": opt(I64), "width": opt(I32),
                   "language": opt(TEXT)})
LLM_MESSAGE = record({}, {"role": TEXT, "parts": st.lists(PART, max_size=2), "name": opt(TEXT),
                          "metadata": JSON_MAP})
TOOL_CALL = record({}, {"name": TEXT, "arguments_json": TEXT, "arguments": JSON, "index": opt(I32),
                        "metadata": JSON_MAP})
TOOL_RESULT = record({}, {"call_id": opt(TEXT), "exit_code": opt(I32), "started_at": opt(UTC_TEXT),
                          "completed_at": opt(UTC_TEXT), "metadata": JSON_MAP})
USAGE = record({}, {"input_tokens": opt(I32), "total_tokens": opt(I32), "cost_usd": opt(F64)})
PARAMS = record({}, {"temperature": opt(F64), "stop": opt(st.lists(TEXT, max_size=2)), "seed": opt(I32),
                     "json_mode": opt(st.booleans()), "response_format": JSON, "raw_params": JSON_MAP})
CHUNK = record({"received_at": UTC_TEXT}, {"sequence_index": I32, "delta": JSON, "metadata": JSON_MAP})
CALL_RECORD = record({}, {"call_id": TEXT, "model_name": TEXT, "started_at": opt(UTC_TEXT), "latency_ms": opt(I32),
                          "request_params": PARAMS, "input_messages": st.lists(LLM_MESSAGE, max_size=1),
                          "output_tool_calls": st.lists(TOOL_CALL, max_size=1),
                          "tool_results": st.lists(TOOL_RESULT, max_size=1), "usage": opt(USAGE),
                          "chunks": opt(st.lists(CHUNK, max_size=1)), "metadata": JSON_MAP, "error": JSON,
                          "token_traces": opt(st.lists(JSON, max_size=2))})
CAIS = record({}, {**BASE, "model_name": TEXT, "input_tokens": opt(I32), "cost_usd": opt(F64),
                   "call_records": opt(st.lists(CALL_RECORD, max_size=1)), "system_state_before": JSON})
ENVIRONMENT = record({}, {**BASE, "reward": F64, "terminated": st.booleans(), "system_state_after": JSON})
RUNTIME = record({}, {**BASE, "actions": st.lists(I32, max_size=3)})
TRACING_EVENT = st.one_of(CAIS.map(lambda d: {**d, "event_type": "cais"}),
                          ENVIRONMENT.map(lambda d: {**d, "event_type": "environment"}),
                          RUNTIME.map(lambda d: {**d, "event_type": "runtime"}))
MESSAGE = record({}, {"content": CONTENT, "message_type": TEXT, "time_record": TIME_RECORD, "metadata": JSON_MAP})
STEP = record({"timestamp": UTC_TEXT}, {"step_id": TEXT, "step_index": I32, "turn_number": opt(I32),
                                        "events": st.lists(TRACING_EVENT, max_size=2),
                                        "markov_blanket_messages": st.lists(MESSAGE, max_size=1),
                                        "step_metadata": JSON_MAP, "completed_at": opt(UTC_TEXT)})
STRATEGIES.update({
    "TimeRecord": TIME_RECORD,
    "SessionMessageContent": CONTENT,
    "BaseEventFields": record({}, BASE),
    "LMCAISEvent": CAIS,
    "EnvironmentEvent": ENVIRONMENT,
    "RuntimeEvent": RUNTIME,
    "TracingEvent": TRACING_EVENT,
    "SessionEventMarkovBlanketMessage": MESSAGE,
    "SessionTimeStep": STEP,
    "SessionTrace": record({"created_at": UTC_TEXT}, {"session_id": TEXT, "session_time_steps": st.lists(STEP, max_size=1),
                                                      "event_history": st.lists(TRACING_EVENT, max_size=2),
                                                      "markov_blanket_message_history": st.lists(MESSAGE, max_size=1),
                                                      "metadata": JSON_MAP}),
    "LLMUsage": USAGE,
    "LLMRequestParams": PARAMS,
    "LLMContentPart": PART,
    "LLMMessage": LLM_MESSAGE,
    "ToolCallSpec": TOOL_CALL,
    "ToolCallResult": TOOL_RESULT,
    "LLMChunk": CHUNK,
    "LLMCallRecord": CALL_RECORD,
})

# The orchestration records.
STAGE = record({"instruction": TEXT}, {"rules": JSON_MAP, "temperature": opt(F64), "prompts": opt(st.lists(TEXT, max_size=2))})
SEED_INFO = record({"seed": I64}, {"query": TEXT, "expected": TEXT, "predicted": opt(TEXT),
                                   "correct": opt(st.booleans()), "reward": opt(F64)})
TOKENS = record({"prompt_tokens": I64, "completion_tokens": I64, "total_tokens": I64},
                {"reasoning_tokens": I64, "cached_tokens": I64})
STATS = record({"attempts": I64, "acceptances": I64, "acceptance_rate": F64}, {})
JSON_LIST = st.lists(JSON, max_size=2)
STRATEGIES.update({
    "StageInfo": STAGE,
    "SeedInfo": SEED_INFO,
    "TokenUsage": TOKENS,
    "MutationTypeStats": STATS,
    "MutationSummary": record({"by_mutation_type": st.dictionaries(TEXT, STATS, max_size=2),
                               "total_attempts": I64, "total_acceptances": I64}, {}),
    "SeedAnalysis": record({"hard_seeds": st.lists(I64, max_size=3), "easy_seeds": st.lists(I64, max_size=3),
                            "baseline_failures": st.lists(I64, max_size=3), "total_seeds_evaluated": I64,
                            "total_candidates": I64}, {}),
    "PhaseSummary": record({"phase": TEXT}, {"duration_seconds": opt(F64), "rollouts_completed": opt(I64),
                                             "candidates_evaluated": opt(I64), "best_reward": opt(F64),
                                             "extra": JSON_MAP}),
    "ProgramCandidate": record({"candidate_id": TEXT, "generation": I64}, {
        "stages": st.dictionaries(TEXT, STAGE, max_size=2), "parent_id": opt(TEXT), "mutation_type": TEXT,
        "mutation_params": JSON, "reward": F64, "val_reward": opt(F64), "minibatch_reward": opt(F64),
        "seed_rewards": opt(JSON_LIST), "seed_info": opt(st.lists(SEED_INFO, max_size=2)),
        "instance_rewards": opt(JSON_LIST), "objectives": JSON, "instance_objectives": JSON,
        "newly_solved_seeds": opt(st.lists(I64, max_size=3)), "artifact_refs": opt(JSON_LIST),
        "success_statuses": opt(JSON_LIST), "token_usage": opt(TOKENS), "cost_usd": opt(F64),
        "timestamp_ms": opt(I64), "evaluation_duration_ms": opt(I64), "transformation": JSON,
        "prompt_length": opt(I64), "status": TEXT, "context_override_bundle_id": opt(TEXT),
        "context_overrides": opt(JSON_LIST), "override_application_status": opt(TEXT),
        "override_application_errors": opt(JSON_LIST), "context_snapshot_ref": opt(TEXT)}),
})

NORMALIZER = {
    "SessionTrace": m.normalize_trace,
    "LLMCallRecord": m.normalize_llm_call_record,
    "Rubric": m.normalize_rubric,
    "Judgement": m.normalize_judgement,
    "ObjectiveSpec": m.normalize_objective_spec,
    "RewardObservation": m.normalize_reward_observation,
    "OutcomeRewardRecord": m.normalize_outcome_reward_record,
    "EventRewardRecord": m.normalize_event_reward_record,
    "ContextOverride": m.normalize_context_override,
    "Artifact": m.normalize_artifact,
}

assert set(STRATEGIES) == set(CLASSES)


@st.composite
def any_record(draw):
    name = draw(st.sampled_from(sorted(STRATEGIES)))
    return name, draw(STRATEGIES[name])


@settings(max_examples=400, deadline=None)
@given(any_record())
def test_round_trip(case):
    name, kwargs = case
    cls = getattr(m, name)
    obj = cls(**kwargs)
    d = obj.to_dict()
    keys = keys_of(name, d)
    assert list(d) == sorted(keys)
    assert cls.from_dict(d).to_dict() == d
    if name not in NO_ARRAY_FORM:
        assert cls.from_dict([d[k] for k in keys]).to_dict() == d
    text = repr(obj)
    assert json.loads(text[len(name) + 1 : -1]) == d
    for k in keys:
        assert getattr(obj, k) == d[k]
    if name in NORMALIZER:
        assert json.loads(json.dumps(NORMALIZER[name](kwargs), sort_keys=True)) == d
    # Assigning a key its own value changes nothing.
    k = keys[len(kwargs) % len(keys)]
    setattr(obj, k, d[k])
    assert obj.to_dict() == d
