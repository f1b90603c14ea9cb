"""load_toml and parse_toml from Python against tomllib, on one large
optimization configuration.

Run with the module importable, e.g.
    PYTHONPATH=build/dev/bindings python3 bench/bench_toml.py [--size-mb 1] [--rounds 5]

Both sides produce Python objects (the module's time includes converting
the document into dicts and lists), so the figures are what a caller pays.
Checks that both give the same document, then prints the best time of a few
rounds for each and the ratio tomllib / module (> 1 means the module is
faster).
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import tempfile
import time

import orvan_ai_py as m

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))
from run_toml_bench import make_config  # noqa: E402  (the same generated configuration)
import toml_peer  # noqa: E402

try:
    import tomllib
except ImportError:
    sys.exit("tomllib needs Python 3.11 or later")


def best_of(fn, rounds):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    text = make_config(random.Random(42), int(args.size_mb * 1024 * 1024))
    mb = len(text.encode()) / 1e6
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "large.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

        ours = m.load_toml(path)
        if ours != m.parse_toml(text) or ours != toml_peer._convert(tomllib.loads(text)):
            sys.exit("documents differ between the module and tomllib")

        def tomllib_load():
            with open(path, "rb") as f:
                return tomllib.load(f)

        rows = [
            ("parse_toml", "tomllib.loads", best_of(lambda: m.parse_toml(text), args.rounds),
             best_of(lambda: tomllib.loads(text), args.rounds)),
            ("load_toml", "tomllib.load", best_of(lambda: m.load_toml(path), args.rounds),
             best_of(tomllib_load, args.rounds)),
        ]

    print(f"document: {mb:.2f} MB, {len(ours['prompt_learning']['stages'])} stages, best of {args.rounds}")
    for ours_name, peer_name, ours_s, peer_s in rows:
        print(f"{ours_name:>11}: {ours_s * 1e3:8.2f} ms ({mb / ours_s:6.1f} MB/s)   "
              f"{peer_name:>13}: {peer_s * 1e3:8.2f} ms ({mb / peer_s:6.1f} MB/s)   "
              f"ratio {peer_s / ours_s:.2f}x")


if __name__ == "__main__":
    main()
