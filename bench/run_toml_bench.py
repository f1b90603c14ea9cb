"""parse_toml benchmark against Python's tomllib.

Build the C++ side first (any build tree with -DORVAN_BUILD_BENCH=ON):
    cmake -S . -B build/bench -G Ninja -DORVAN_BUILD_BENCH=ON -DORVAN_BUILD_TESTS=OFF \
          -DORVAN_ADA_SDIST=... && cmake --build build/bench --target toml_bench
then run:
    python3 bench/run_toml_bench.py [--exe build/bench/bench/toml_bench] [--size-mb 1]

Generates a large optimization configuration (tables, arrays of tables,
inline tables, datetimes with offsets, floats, multi-line strings), times
config::parse_toml (TOML to a JSON value) and tomllib.loads on the same text
(best of N, in-process on both sides, file reading excluded) and prints the
seconds and the ratio. Also checks that both give the same document.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "tools"))
import toml_peer  # noqa: E402  (the datetime rendering shared with the tests)

try:
    import tomllib
except ImportError:
    sys.exit("tomllib needs Python 3.11 or later")


def make_config(rng, target_bytes):
    parts = [
        "# Generated optimization configuration\n",
        '[prompt_learning]\nalgorithm = "gepa"\ncontainer_url = "https://app.example/task"\n',
        "created = 2024-05-27T07:32:00.250+02:00\n",
    ]
    size = sum(len(p) for p in parts)
    i = 0
    while size < target_bytes:
        stage = (
            f"\n[[prompt_learning.stages]]\n"
            f'id = "stage-{i}"\n'
            f"weight = {rng.uniform(0, 10):.6f}\n"
            f"seeds = [{', '.join(str(rng.randint(0, 10**6)) for _ in range(12))}]\n"
            f"rewards = [{', '.join(f'{rng.uniform(-1, 1):.8f}' for _ in range(6))}]\n"
            f"enabled = {'true' if rng.random() < 0.5 else 'false'}\n"
            f"started = 2024-0{rng.randint(1, 9)}-1{rng.randint(0, 9)}T1{rng.randint(0, 9)}:00:00Z\n"
            f"deadline = 2024-12-31 23:59:59.5-05:00\n"
            f"day = 2024-06-0{rng.randint(1, 9)}\n"
            f'limits = {{ max_tokens = {rng.randint(1, 8192)}, temperature = {rng.uniform(0, 2):.3f}, '
            f'model = "gpt-4o-mini" }}\n'
            f'prompt = """\nYou are stage {i}. Answer with "yes" or "no".\n'
            f'Keep it short, naïve reader — ünïcödé ok.\n"""\n'
            f"[prompt_learning.stages.policy]\n"
            f'provider = "openai"\n'
            f"retries = {rng.randint(0, 5)}\n"
        )
        parts.append(stage)
        size += len(stage.encode())
        i += 1
    return "".join(parts)


def best_of(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default=os.path.join(here, "..", "build", "bench", "bench", "toml_bench"))
    ap.add_argument("--size-mb", type=float, default=1.0)
    ap.add_argument("--repeats", type=int, default=10)
    args = ap.parse_args()

    text = make_config(random.Random(42), int(args.size_mb * 1024 * 1024))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "large.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

        ours = json.loads(subprocess.run([args.exe, path, "--dump"], check=True, capture_output=True).stdout)
        peer = toml_peer._convert(tomllib.loads(text))
        if ours != peer:
            sys.exit("documents differ between parse_toml and tomllib")

        out = subprocess.run([args.exe, path, str(args.repeats)], check=True, capture_output=True, text=True)
        cpp_seconds = float(out.stdout.split()[0])

    py_seconds = best_of(lambda: tomllib.loads(text), args.repeats)
    mb = len(text.encode()) / 1e6
    print(f"document: {mb:.2f} MB, {len(ours['prompt_learning']['stages'])} stages (same JSON from both)")
    print(f"parse_toml: {cpp_seconds * 1e3:8.2f} ms  ({mb / cpp_seconds:6.1f} MB/s)")
    print(f"tomllib:    {py_seconds * 1e3:8.2f} ms  ({mb / py_seconds:6.1f} MB/s)")
    print(f"ratio tomllib / parse_toml: {py_seconds / cpp_seconds:.2f}x")


if __name__ == "__main__":
    main()
