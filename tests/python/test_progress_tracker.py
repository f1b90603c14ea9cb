"""The progress tracker from Python: a scripted GEPA run replayed to a
golden state, the update rule of each event category, candidate recording
and the tracker's behaviour across threads."""

from __future__ import annotations

import json
import sys
import threading
import time
from pathlib import Path

import orvan_ai_py as m
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from fixtures.gepa_run import GEPA_RUN  # noqa: E402

GOLDEN = Path(__file__).resolve().parent / "fixtures" / "gepa_run_state.json"


def clocked(v, key=None):
    """The state with the values that depend on the clock replaced."""
    if isinstance(v, dict):
        return {k: clocked(x, k) for k, x in v.items()}
    if isinstance(v, list):
        return [clocked(x) for x in v]
    if key in ("elapsed_seconds", "eta_seconds") or (key == "timestamp" and isinstance(v, float) and v < 1):
        return "<clock>"
    return v


def replay(events):
    t = m.ProgressTracker()
    state = t.state()
    for e in events:
        state = t.update(e)
    return t, state


def test_scripted_gepa_run_reaches_the_golden_state():
    t, state = replay(GEPA_RUN)
    assert clocked(state) == json.loads(GOLDEN.read_text())
    assert t.state() == state
    # The state lists its keys in byte order at every level.
    assert list(state) == ["baseline", "candidates", "frontier", "frontier_history", "generation_history",
                           "last_seq", "progress"]
    for record in [state["baseline"], state["progress"], *state["candidates"], *state["frontier_history"]]:
        assert list(record) == sorted(record)
    p = state["progress"]
    assert p["eta_seconds"] == pytest.approx(p["elapsed_seconds"] / 10 * 30, rel=1e-9, abs=1e-9) or \
        p["eta_seconds"] <= p["elapsed_seconds"] * 3


def test_new_tracker_state():
    state = m.ProgressTracker().state()
    assert state == {"baseline": None, "candidates": [], "frontier": [], "frontier_history": [],
                     "generation_history": [], "last_seq": -1,
                     "progress": {"baseline_reward": None, "best_reward": 0.0, "candidates_evaluated": 0,
                                  "elapsed_seconds": 0.0, "eta_seconds": None, "finish_reason": None,
                                  "generations_completed": 0, "phase": "init", "rollouts_completed": 0,
                                  "rollouts_total": 0}}


def progress_after(*events):
    return replay(events)[1]["progress"]


def ev(kind, data=None, **extra):
    return {"type": f"learning.policy.gepa.{kind}", "data": data or {}, **extra}


def test_events_without_a_rule_only_move_time_and_sequence():
    t, state = replay([ev("usage.recorded", {"total_usd": 3}, seq=5), ev("throughput", seq=3), "noise", 7,
                       {"type": "x.nothing", "seq": 4.0}])
    assert state["last_seq"] == 5
    assert state["progress"] == {**m.ProgressTracker().state()["progress"],
                                 "elapsed_seconds": state["progress"]["elapsed_seconds"]}


def test_elapsed_time_counts_from_the_first_event():
    t = m.ProgressTracker()
    time.sleep(0.05)
    first = t.update(ev("throughput"))["progress"]["elapsed_seconds"]
    time.sleep(0.05)
    second = t.update(ev("throughput"))["progress"]["elapsed_seconds"]
    assert first < 0.02 <= 0.04 < second


RULES = [
    # progress and ETA
    ([ev("progress", {"rollouts_completed": 0, "rollouts_total": 40})], {"eta_seconds": None, "rollouts_total": 40}),
    ([ev("progress", {"rollouts_completed": 5, "rollouts_total": 40}), ev("progress", {"rollouts_completed": 3})],
     {"rollouts_completed": 3, "rollouts_total": 40}),
    # baseline and best
    ([ev("baseline", {"accuracy": 0.6})], {"baseline_reward": 0.6, "best_reward": 0.6, "phase": "optimization"}),
    ([ev("baseline", {"accuracy": 0.6}), ev("baseline", {"baseline_reward": 0.4})], {"baseline_reward": 0.4, "best_reward": 0.6}),
    ([ev("baseline", {"accuracy": "nan"})], {"baseline_reward": None, "best_reward": 0.0}),
    ([ev("candidate.evaluated", {"candidate_id": "a", "parent_id": "p", "reward": 0.8}),
      ev("job.completed", {"best_reward": 0.5})], {"best_reward": 0.5, "phase": "complete"}),
    ([ev("candidate.evaluated", {"candidate_id": "a", "parent_id": "p", "reward": 0.8}),
      ev("job.completed", {"best_reward": "nan"})], {"best_reward": 0.8}),
    ([ev("termination", {"reason": "budget"}), ev("job.completed", {})], {"finish_reason": None, "phase": "complete"}),
    ([ev("termination", {"reason": "budget"})], {"finish_reason": "budget", "phase": "complete"}),
    ([ev("progress", {"baseline_reward": 0.3}), ev("progress", {"baseline_reward": 0.9})], {"baseline_reward": 0.3}),
    ([ev("progress", {"best_reward": 0.3}), ev("frontier.updated", {"best_reward": 0.2})], {"best_reward": 0.3}),
    ([ev("generation.completed", {"generation": 4}), ev("generation.completed", {"generation": 2})],
     {"generations_completed": 2}),
    ([ev("job.completed", {}), ev("validation.completed", {"candidate_id": "x", "val_accuracy": 1})],
     {"phase": "validation"}),
]


@pytest.mark.parametrize("events,expected", RULES)
def test_category_rules(events, expected):
    p = progress_after(*events)
    assert {k: p[k] for k in expected} == expected


def test_eta():
    t = m.ProgressTracker()
    t.update(ev("throughput"))
    time.sleep(0.2)
    p = t.update(ev("progress", {"rollouts_completed": 10, "rollouts_total": 40}))["progress"]
    assert p["eta_seconds"] == pytest.approx(p["elapsed_seconds"] / 10 * 30)
    kept = t.update(ev("progress", {"rollouts_completed": 0}))["progress"]["eta_seconds"]
    assert kept == p["eta_seconds"]
    assert t.update(ev("progress", {"rollouts_completed": 50}))["progress"]["eta_seconds"] < 0


def test_histories():
    _, state = replay([ev("frontier.updated", {"frontier": ["a"], "generation": 7.5}),
                       ev("generation.completed", {"generation": 1, "frontier_size": 2**32 + 3})])
    f = state["frontier_history"][0]
    assert f["frontier_rewards"] == {} and f["generation"] is None and f["frontier_size"] == 1
    g = state["generation_history"][0]
    assert g["frontier_size"] == 3 and g["children"] == [] and g["duration_ms"] is None
    assert g["timestamp"] == state["progress"]["elapsed_seconds"]


CANDIDATES = [
    ({"candidate_id": "c", "parent_id": "p", "cost_usd": 0.1, "program_candidate": {"cost_usd": 0.2}},
     {"cost_usd": 0.2}),
    ({"candidate_id": "c", "parent_id": "p", "minibatch_rewards": [0.5, "x", "0.25", None]},
     {"minibatch_rewards": [0.5, 0.25]}),
    ({"candidate_id": "c", "parent_id": "p", "minibatch_reward": 0.3},
     {"minibatch_rewards": [0.3], "train_reward": 0.3}),
    ({"candidate_id": "c", "parent_id": "p", "train_accuracy": "0.9", "reward": 0.5}, {"train_reward": 0.5}),
    ({"candidate_id": "c", "parent_id": "p", "full_reward": 0.4}, {"val_reward": 0.4}),
    ({"candidate_id": "c", "parent_id": "p",
      "stages": {"b": {"instruction": "Beta"}, "a": {"instruction": ""}, "c": {"rules": {}}}},
     {"prompt_summary": "[B]: Beta", "stages": {"a": {"instruction": "", "prompts": None, "rules": {},
                                                     "temperature": None},
                                               "b": {"instruction": "Beta", "prompts": None, "rules": {},
                                                     "temperature": None}}}),
    ({"candidate_id": "c", "parent_id": "p", "seed_info": [{"seed": 1, "score": 0.5}, {"query": "q"}]},
     {"seed_info": [{"correct": None, "expected": "", "predicted": None, "query": "", "reward": 0.5, "seed": 1}]}),
    ({"candidate_id": "c", "parent_id": "p", "token_usage": [1, 2, 3]},
     {"token_usage": {"cached_tokens": 0, "completion_tokens": 2, "prompt_tokens": 1, "reasoning_tokens": 0,
                      "total_tokens": 3}}),
    ({"candidate_id": "c", "parent_id": "p", "mutation_params": {}, "transformation": [1]},
     {"mutation_params": {}, "transformation": None}),
]


@pytest.mark.parametrize("data,expected", CANDIDATES)
def test_candidate_recording(data, expected):
    c = replay([ev("candidate.evaluated", data)])[1]["candidates"][0]
    assert {k: c[k] for k in expected} == expected


def test_candidate_from_a_payload_that_is_no_object():
    _, state = replay([ev("candidate.evaluated") | {"data": [1, 2]}])
    c = state["candidates"][0]
    assert c["candidate_id"] == "" and c["raw_data"] == {} and c["prompt_summary"] is None
    assert state["baseline"] is not None  # no parent: the baseline


BASELINES = [
    ({"objectives": {"reward": "0.7", "f1": 0.5}}, {"reward": 0.7, "objectives": {"f1": 0.5, "reward": 0.7}}),
    ({"objectives": {"f1": "n/a"}, "reward": 0.4}, {"reward": 0.4, "objectives": {"reward": 0.4}}),
    ({"score": {"objectives": {"reward": 1}}}, {"reward": 1.0}),
    ({"objectives": {}}, {"reward": None, "objectives": {}}),
    ({"instance_rewards": [1, "0.5"]}, {"instance_rewards": [1.0, 0.5]}),
    ({"instance_rewards": [1, None], "instance_objectives": [{"reward": 1}, {"objectives": {"reward": "0"}}]},
     {"instance_rewards": [1.0, 0.0], "instance_objectives": None}),
    ({"instance_objectives": [{"objectives": {"x": 1}, "reward": 1}]}, {"instance_rewards": []}),
    ({"instance_objectives": []}, {"instance_objectives": []}),
    ({"prompt": None}, {"prompt": None}),
]


@pytest.mark.parametrize("data,expected", BASELINES)
def test_baseline_from_a_candidate(data, expected):
    t, state = replay([ev("candidate.evaluated", {"candidate_id": "b", **data})])
    assert {k: state["baseline"][k] for k in expected} == expected
    assert state["progress"]["phase"] == "init" and len(state["candidates"]) == 1


def test_baseline_flag_and_duplicates():
    _, state = replay([ev("candidate.evaluated", {"candidate_id": "a", "is_baseline": False, "parent_id": "p"})])
    assert state["baseline"] is None
    _, state = replay([ev("candidate.evaluated", {"candidate_id": "a", "is_baseline": True, "parent_id": "p",
                                                  "reward": 0.3})])
    assert state["baseline"]["reward"] == 0.3 and state["progress"]["baseline_reward"] == 0.3
    _, state = replay([ev("candidate.evaluated", {"candidate_id": "a", "reward": 0.2}),
                       ev("candidate.evaluated", {"candidate_id": "b", "reward": 0.9}),
                       ev("candidate.evaluated", {"candidate_id": "a", "parent_id": "x", "reward": 0.95})])
    assert state["baseline"]["reward"] == 0.2
    assert [c["candidate_id"] for c in state["candidates"]] == ["a", "b"]
    assert state["progress"]["candidates_evaluated"] == 2 and state["progress"]["best_reward"] == 0.9


def test_validation_sets_a_known_candidates_reward():
    _, state = replay([ev("candidate.evaluated", {"candidate_id": "a", "parent_id": "p"}),
                       ev("validation.scored", {"candidate_id": "a", "val_accuracy": 0.5}),
                       ev("validation.scored", {"candidate_id": "a", "val_accuracy": 0.6}),
                       ev("validation.scored", {"candidate_id": "a", "val_accuracy": "0.9"})])
    assert state["candidates"][0]["val_reward"] == 0.6


def test_trackers_are_independent_and_shared_between_threads():
    a, b = m.ProgressTracker(), m.ProgressTracker()
    a.update(ev("baseline", {"accuracy": 0.5}))
    assert b.state()["baseline"] is None

    shared = m.ProgressTracker()

    def work(i):
        for k in range(50):
            shared.update(ev("candidate.evaluated", {"candidate_id": f"{i}-{k}", "parent_id": "p"}, seq=k))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    state = shared.state()
    assert state["progress"]["candidates_evaluated"] == len(state["candidates"]) == 200


def test_arguments():
    t = m.ProgressTracker()
    with pytest.raises(TypeError):
        m.ProgressTracker(1)
    with pytest.raises(ValueError):
        t.update({"data": {1j: 2}} if False else {"type": object()})
    with pytest.raises(TypeError):
        t.update()
    assert m.ProgressTracker.update.__text_signature__ == "($self, payload)"


def test_a_finaliser_that_reads_the_tracker_during_an_update_works():
    t = m.ProgressTracker()
    seen = []

    class Reader:
        def __del__(self):
            seen.append(t.state()["last_seq"])

    # The dict the update returns is built after the tracker's lock is
    # released, so a finaliser run by the garbage collector meanwhile can
    # read the tracker.
    import gc
    gc.collect()
    cycle = Reader()
    cycle.self = cycle
    del cycle
    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        for i in range(20):
            t.update({"type": "x", "seq": i, "data": {"k": [{} for _ in range(5)]}})
    finally:
        gc.set_threshold(*old)
    gc.collect()
    assert seen and all(isinstance(s, int) for s in seen)
