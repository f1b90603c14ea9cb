"""JSON writer and record codec benchmark against Python's json and orjson.

Build the C++ side first:
    cmake -S . -B build/bench -G Ninja -DORVAN_BUILD_BENCH=ON -DORVAN_BUILD_TESTS=OFF \
          -DORVAN_ADA_SDIST=... && cmake --build build/bench --target json_bench
then run:
    python3 bench/run_json_bench.py [--exe build/bench/bench/json_bench]

Generates the documents, runs json_bench on them, times the Python peers on
the same files and prints seconds (best of N) and ratios. Also checks that
the compact writer's output equals json.dumps(sort_keys=True, compact,
ensure_ascii=False) byte for byte on the generic document (floats are kept in
the range where both write the same notation).
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

try:
    import orjson
except ImportError:  # the run still reports json
    orjson = None

WORDS = ["alpha", "beta", "gamma", "δέλτα", "naïve", "line\nbreak", 'quote"d', "back\\slash", "tab\there", "😀"]


def make_generic(rng, n):
    def num():
        return rng.choice([rng.uniform(1e-4, 1.0), rng.uniform(1, 1e6), float(rng.randint(0, 10**9)), 0.5])

    docs = []
    for i in range(n):
        docs.append({
            "id": f"item-{i}",
            "score": num(),
            "count": rng.randint(-10**12, 10**12),
            "ok": rng.random() < 0.5,
            "missing": None,
            "tags": [rng.choice(WORDS) for _ in range(rng.randint(0, 5))],
            "values": [num() for _ in range(8)],
            "nested": {"text": " ".join(rng.choice(WORDS) for _ in range(6)), "depth": {"k": rng.randint(0, 99)}},
        })
    return docs


def make_records(rng, n):
    kinds = ["shaped", "sparse", "penalty", "evaluator", "human"]
    out = []
    for i in range(n):
        out.append({
            "value": rng.uniform(-1, 1),
            "reward_type": rng.choice(kinds),
            "scope": rng.choice(["event", "outcome"]),
            "source": "container",
            "objective_key": rng.choice(["reward", "latency_ms", "cost_usd"]),
            "event_id": f"evt-{i}" if i % 2 else None,
            "turn_number": i % 50,
            "metadata": {"model": "gpt-x", "step": i, "note": rng.choice(WORDS)},
        })
    return out


def best_of(reps, fn):
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def run_cpp(exe, mode, path, reps, out_path):
    res = subprocess.run([exe, mode, path, str(reps), out_path], check=True, capture_output=True, text=True)
    return {d["op"]: d for d in map(json.loads, res.stdout.split("\n")[:-1])}


def row(name, cpp_s, peers):
    cells = [f"{name:<34}", f"{cpp_s * 1e3:9.2f} ms"]
    for label, s in peers:
        if s is None:
            continue
        cells.append(f"{label} {s * 1e3:9.2f} ms (x{s / cpp_s:5.2f})")
    print("  ".join(cells))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default=os.path.join("build", "bench", "bench", "json_bench"))
    ap.add_argument("--generic", type=int, default=20000, help="documents in the generic list")
    ap.add_argument("--records", type=int, default=50000, help="records in the record list")
    ap.add_argument("--reps", type=int, default=7)
    args = ap.parse_args()
    rng = random.Random(42)

    generic = make_generic(rng, args.generic)
    recs = make_records(rng, args.records)
    with tempfile.TemporaryDirectory() as tmp:
        gpath = os.path.join(tmp, "generic.json")
        rpath = os.path.join(tmp, "records.json")
        gtext = json.dumps(generic, ensure_ascii=False)
        rtext = json.dumps(recs, separators=(",", ":"), ensure_ascii=False)
        with open(gpath, "w", encoding="utf-8") as f:
            f.write(gtext)
        with open(rpath, "w", encoding="utf-8") as f:
            f.write(rtext)
        gout = os.path.join(tmp, "generic.out")
        rout = os.path.join(tmp, "records.out")
        cg = run_cpp(args.exe, "generic", gpath, args.reps, gout)
        cr = run_cpp(args.exe, "records", rpath, args.reps, rout)
        with open(gout, encoding="utf-8") as f:
            ours = f.read()
        with open(rout, encoding="utf-8") as f:
            ours_records = f.read()

    reps = args.reps
    py_dump = lambda: json.dumps(generic, sort_keys=True, separators=(",", ":"), ensure_ascii=False)  # noqa: E731
    identical = ours == py_dump()
    records_same = json.loads(ours_records) == recs

    print(f"generic document: {len(gtext.encode()) / 1e6:.2f} MB, {args.generic} items; "
          f"record list: {len(rtext.encode()) / 1e6:.2f} MB, {args.records} records")
    print(f"compact writer output identical to json.dumps(sort_keys=True): {identical}")
    print(f"record round trip keeps the values: {records_same}")
    print("times are best of", reps, "; (xN) = peer time / our time, above 1 means we are faster")

    oj = orjson is not None
    row("parse (text -> value)", cg["parse"]["seconds"],
        [("json.loads", best_of(reps, lambda: json.loads(gtext))),
         ("orjson.loads", best_of(reps, lambda: orjson.loads(gtext)) if oj else None)])
    row("compact write, sorted keys", cg["dump_compact"]["seconds"],
        [("json.dumps", best_of(reps, py_dump)),
         ("orjson.dumps", best_of(reps, lambda: orjson.dumps(generic, option=orjson.OPT_SORT_KEYS)) if oj else None)])
    row("records: read from text", cr["records_from_text"]["seconds"],
        [("json.loads", best_of(reps, lambda: json.loads(rtext))),
         ("orjson.loads", best_of(reps, lambda: orjson.loads(rtext)) if oj else None)])
    row("records: read from value", cr["records_from_json"]["seconds"], [])
    row("records: write text", cr["records_to_text"]["seconds"],
        [("json.dumps", best_of(reps, lambda: json.dumps(recs, separators=(",", ":"), ensure_ascii=False))),
         ("orjson.dumps", best_of(reps, lambda: orjson.dumps(recs)) if oj else None)])
    row("records: write value", cr["records_to_json"]["seconds"], [])
    row("records: text -> records -> text", cr["records_text_round_trip"]["seconds"],
        [("json loads+dumps",
          best_of(reps, lambda: json.dumps(json.loads(rtext), separators=(",", ":"), ensure_ascii=False))),
         ("orjson loads+dumps", best_of(reps, lambda: orjson.dumps(orjson.loads(rtext))) if oj else None)])
    return 0 if identical and records_same else 1


if __name__ == "__main__":
    sys.exit(main())
