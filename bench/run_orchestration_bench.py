"""Orchestration benchmarks, each as a ratio against a Python peer measured
in the same run:

1. Events through the parser and the progress tracker: 100,000 synthetic
   GEPA events (one JSON text each; a fifth of them new candidates) folded
   natively, against a Python loop of json.loads and a dict update.
2. ProgressTracker.update from Python at 1,000 and 10,000 candidates: the
   state object is rebuilt on every update, so the cost per update grows
   with the candidates (linearly); the peer is json.loads of the same state
   as JSON text. The native fold and state build is shown beside it.
3. Strict validation of a MIPRO configuration of 100 modules (10 stages and
   50 edges each) against jsonschema validating the same configuration with
   a schema of its types and ranges.

Build the native half first (once):
    cmake -S . -B build/dev -DORVAN_BUILD_BENCH=ON && cmake --build build/dev --target orchestration_bench
then, with the module installed:
    python3 bench/run_orchestration_bench.py [--exe build/dev/bench/orchestration_bench] [--sizes 1000,10000]

Filling a Python tracker to 10,000 candidates takes several minutes (every
update returns the whole state); --sizes picks smaller steps.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import jsonschema
import orvan_ai_py as m

GEPA = "learning.policy.gepa."


def synthetic_events(n: int, seed: int = 7) -> list[str]:
    rng = random.Random(seed)
    out = []
    candidates = 0
    for seq in range(1, n + 1):
        r = rng.random()
        if r < 0.2:
            candidates += 1
            event = {"type": GEPA + "candidate.evaluated", "seq": seq, "data": {
                "candidate_id": f"c{candidates}", "parent_id": f"c{max(1, candidates - 1)}", "generation": seq // 1000,
                "accepted": True, "program_candidate": {"accuracy": rng.random(),
                                                        "stages": {"main": {"instruction": "Think, then answer."}}}}}
        elif r < 0.4:
            event = {"type": GEPA + "rollouts.progress", "seq": seq,
                     "data": {"rollouts_completed": seq, "rollouts_total": n, "best_reward": rng.random()}}
        elif r < 0.5:
            event = {"type": GEPA + "frontier.updated", "seq": seq,
                     "data": {"frontier": [f"c{candidates}"], "best_reward": rng.random()}}
        elif r < 0.55:
            event = {"type": GEPA + "generation.completed", "seq": seq, "data": {"generation": seq // 1000,
                                                                              "best_accuracy": rng.random()}}
        elif r < 0.8:
            event = {"type": GEPA + "billing.updated", "seq": seq, "data": {"total_usd": rng.random()}}
        else:
            event = {"type": GEPA + "throughput", "seq": seq, "data": {"rollouts_per_second": rng.random()}}
        out.append(json.dumps(event))
    return out


def python_fold(lines: list[str]) -> dict:
    """The peer: json.loads and a dict update per event."""
    state = {"best": 0.0, "candidates": {}, "rollouts": 0, "total": 0, "generations": 0, "frontier": [],
             "last_seq": -1}
    for line in lines:
        e = json.loads(line)
        t = e.get("type", "")
        d = e.get("data") or {}
        seq = e.get("seq")
        if isinstance(seq, int) and seq > state["last_seq"]:
            state["last_seq"] = seq
        if ".candidate.evaluated" in t:
            pc = d.get("program_candidate") or d
            cid = d.get("candidate_id")
            if cid not in state["candidates"]:
                reward = pc.get("accuracy")
                state["candidates"][cid] = {**d, **pc, "reward": reward}
                if isinstance(reward, float) and reward > state["best"]:
                    state["best"] = reward
        elif ".progress" in t:
            state["rollouts"] = d.get("rollouts_completed", 0)
            state["total"] = d.get("rollouts_total", state["total"])
        elif ".frontier.updated" in t:
            state["frontier"] = d.get("frontier", [])
        elif ".generation.completed" in t:
            state["generations"] = d.get("generation", 0)
    return state


def best(reps, f):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def native(exe, *args):
    out = subprocess.run([exe, *map(str, args)], capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def bench_events(exe, n):
    lines = synthetic_events(n)
    with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as f:
        f.write("\n".join(lines))
        path = f.name
    try:
        ours = native(exe, "events", path, 5)
    finally:
        os.unlink(path)
    peer = best(5, lambda: python_fold(lines))
    ours_rate, peer_rate = n / ours["seconds"], n / peer
    print(f"events: {n} through parser and tracker: native {ours_rate:,.0f} events/s, "
          f"json.loads + dict update {peer_rate:,.0f} events/s, ratio {ours_rate / peer_rate:.1f}x")


def candidate(i):
    return {"type": GEPA + "candidate.evaluated", "seq": i,
            "data": {"candidate_id": f"c{i}", "parent_id": "p", "reward": 0.5, "generation": 1}}


def bench_tracker(exe, sizes):
    tracker = m.ProgressTracker()
    filled = 0
    fill_started = time.perf_counter()
    rows = []
    for size in sizes:
        while filled < size:
            tracker.update(candidate(filled))
            filled += 1
        probe = [filled]

        def one_update():
            tracker.update(candidate(10**9 + probe[0]))
            probe[0] += 1

        ours = best(5, one_update)
        state_text = json.dumps(tracker.state())
        peer = best(5, lambda: json.loads(state_text))
        core = native(exe, "tracker", size, 5)["seconds"]
        rows.append((size, ours, peer, core))
    fill = time.perf_counter() - fill_started
    for size, ours, peer, core in rows:
        print(f"tracker: update at {size:>6} candidates: ProgressTracker.update {ours * 1e3:8.2f} ms "
              f"({ours / size * 1e6:.2f} µs per candidate), json.loads of the state {peer * 1e3:8.2f} ms, "
              f"ratio {ours / peer:.2f}; native fold and state build {core * 1e3:.2f} ms")
    if len(rows) >= 2:
        (s0, o0, _, _), (s1, o1, _, _) = rows[0], rows[-1]
        print(f"tracker: per-update cost grows {o1 / o0:.1f}x for {s1 / s0:.0f}x the candidates "
              f"(filling took {fill:.0f} s)")


def mipro_config(modules=100, stages=10, edges=50):
    mods = []
    for i in range(modules):
        st = [{"stage_id": f"m{i}s{j}", "max_instruction_slots": 1 + j % 4, "max_demo_slots": j % 3}
              for j in range(stages)]
        ed = [[f"m{i}s{k % stages}", f"m{i}s{(k + 1) % stages}"] for k in range(edges)]
        mods.append({"module_id": f"m{i}", "stages": st, "edges": ed})
    return {"prompt_learning": {
        "algorithm": "mipro", "container_url": "http://127.0.0.1:8102", "bootstrap_train_seeds": list(range(20)),
        "online_pool": list(range(20, 40)), "reference_pool": list(range(40, 50)),
        "mipro": {"num_iterations": 10, "batch_size": 8, "max_instruction_sets": 8, "max_demo_sets": 8,
                  "meta_model": "gpt-4.1-mini", "meta_model_provider": "openai", "modules": mods}}}


POSITIVE = {"type": "integer", "minimum": 1}
STAGE_SCHEMA = {"type": "object", "properties": {
    "stage_id": {"type": "string"},
    "max_instruction_slots": {"type": "integer", "minimum": 1, "maximum": 8},
    "max_demo_slots": {"type": "integer", "minimum": 0, "maximum": 8}}}
EDGE_SCHEMA = {"type": "array", "minItems": 2, "maxItems": 2, "items": {"type": "string"}}
MODULE_SCHEMA = {"type": "object", "properties": {
    "module_id": {"type": "string"},
    "stages": {"type": "array", "items": STAGE_SCHEMA},
    "edges": {"type": "array", "items": EDGE_SCHEMA}}}
MIPRO_SECTION = {"type": "object", "properties": {
    "num_iterations": POSITIVE, "batch_size": POSITIVE, "max_instruction_sets": POSITIVE, "max_demo_sets": POSITIVE,
    "meta_model": {"type": "string"}, "meta_model_provider": {"type": "string"},
    "modules": {"type": "array", "items": MODULE_SCHEMA}}}
MIPRO_SCHEMA = {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object", "required": ["prompt_learning"],
    "properties": {"prompt_learning": {
        "type": "object", "required": ["algorithm", "bootstrap_train_seeds", "online_pool", "mipro"],
        "properties": {
            "algorithm": {"enum": ["gepa", "mipro"]},
            "container_url": {"type": "string", "pattern": "^https?://"},
            "bootstrap_train_seeds": {"type": "array", "minItems": 1},
            "online_pool": {"type": "array", "minItems": 1},
            "reference_pool": {"type": "array"},
            "mipro": MIPRO_SECTION}}},
}


def bench_validation(exe):
    config = mipro_config()
    assert m.validate_prompt_learning_config_strict(config) == []
    validator = jsonschema.Draft202012Validator(MIPRO_SCHEMA)
    assert validator.is_valid(config)
    ours = best(5, lambda: m.validate_prompt_learning_config_strict(config))
    peer = best(5, lambda: validator.validate(config))
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(config, f)
        path = f.name
    try:
        core = native(exe, "validate", path, 5)["seconds"]
    finally:
        os.unlink(path)
    print(f"validation: 100-module MIPRO configuration: strict validation {ours * 1e3:.2f} ms from Python "
          f"({core * 1e3:.2f} ms native), jsonschema {peer * 1e3:.2f} ms, ratio {peer / ours:.1f}x faster")


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default="build/dev/bench/orchestration_bench")
    parser.add_argument("--events", type=int, default=100_000)
    parser.add_argument("--sizes", default="1000,10000")
    args = parser.parse_args(argv)
    bench_events(args.exe, args.events)
    bench_validation(args.exe)
    bench_tracker(args.exe, [int(s) for s in args.sizes.split(",")])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
