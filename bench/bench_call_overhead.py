"""Per-call overhead of the module's entry points against CPython built-ins
of the same shape (one run; prints ns per call and the ratio).

    PYTHONPATH=<dir holding orvan_ai_py*.so> python3 bench/bench_call_overhead.py
"""

from __future__ import annotations

import sys
import timeit

import orvan_ai_py as m

NUMBER = 200_000
REPEAT = 7

# (label, ours, built-in of the same arity and calling convention)
PAIRS = [
    ("no arguments", "m.optimization_route_gepa_api_version()", "sys.getrecursionlimit()"),
    ("3 positional ints", "m.calculate_backoff(1000, 60000, 3)", "pow(1000, 3, 60000)"),
    (
        "3 keyword ints",
        "m.calculate_backoff(base_ms=1000, max_ms=60000, consecutive=3)",
        "pow(base=1000, exp=3, mod=60000)",
    ),
    ("1 str, error path", "f_err()", "g_err()"),
]


def f_err():
    try:
        m.calculate_backoff("x", 1, 1)
    except TypeError:
        pass


def g_err():
    try:
        pow("x", 1, 1)
    except TypeError:
        pass


def best_ns(stmt: str) -> float:
    env = {"m": m, "sys": sys, "f_err": f_err, "g_err": g_err}
    times = timeit.repeat(stmt, globals=env, number=NUMBER, repeat=REPEAT)
    return min(times) / NUMBER * 1e9


def main() -> None:
    print(f"{'case':<20} {'module ns':>10} {'built-in ns':>12} {'ratio':>7}")
    for label, ours, theirs in PAIRS:
        a = best_ns(ours)
        b = best_ns(theirs)
        print(f"{label:<20} {a:>10.1f} {b:>12.1f} {a / b:>7.2f}")


if __name__ == "__main__":
    main()
