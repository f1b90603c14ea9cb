"""Speed of the JSON bridge against the usual Python encoders.

Run with the module importable, e.g.
    PYTHONPATH=build/dev/bindings python3 bench/bench_json_bridge.py

Prints, per document, the best time of several rounds and the ratio of each
peer to the module (> 1 means the module is faster).
"""

from __future__ import annotations

import argparse
import datetime
import enum
import json
import random
import time

import orvan_ai_py as m

try:
    import orjson
except ImportError:  # optional peer
    orjson = None


class Status(enum.Enum):
    OK = "ok"
    FAILED = "failed"


def api_document(n_records: int, seed: int = 7) -> dict:
    """A response-like document: records of text, numbers, flags, nested
    lists and small maps, with keys inserted out of order."""
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "épsilon", "zeta", "eta", "théta", "iota", "kappa"]

    def text(k: int) -> str:
        return " ".join(rng.choice(words) for _ in range(k))

    records = []
    for i in range(n_records):
        records.append(
            {
                "zid": i,
                "name": text(3),
                "score": rng.uniform(0.001, 100.0),
                "active": rng.random() < 0.5,
                "parent": None if i % 3 else i - 1,
                "tags": [text(1) for _ in range(rng.randint(0, 5))],
                "metrics": {f"m{j}": rng.randint(-(10**9), 10**9) for j in range(rng.randint(1, 6))},
                "history": [{"t": rng.randint(0, 10**12), "v": rng.uniform(0.001, 1.0), "note": text(4)} for _ in range(3)],
                "description": text(12) + "\n" + text(6),
            }
        )
    return {"version": 3, "records": records, "meta": {"count": n_records, "source": "bench"}}


def rich_document(n_records: int) -> dict:
    """The same kind of document with values that need normalising."""
    base = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    return {
        "items": [
            {"when": base + datetime.timedelta(seconds=i), "status": Status.OK if i % 2 else Status.FAILED,
             "blob": b"\x00\x01payload", "ids": (i, i + 1), "ratio": i / 7}
            for i in range(n_records)
        ]
    }


def best_of(fn, rounds: int, number: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def report(title: str, size: int, timings: list[tuple[str, float]]) -> None:
    base = timings[0][1]
    print(f"\n{title} ({size / 1e6:.2f} MB of JSON)")
    for name, t in timings:
        ratio = t / base
        print(f"  {name:<44} {t * 1e3:9.3f} ms  {size / t / 1e6:8.1f} MB/s  x{ratio:5.2f}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=8000, help="records of the large document (about 5 MB)")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    big = api_document(args.records)
    small = api_document(1)["records"][0]
    rich = rich_document(args.records // 4)

    def sorted_json(x):
        return json.dumps(x, sort_keys=True, separators=(",", ":"), ensure_ascii=False)

    for title, doc, number in (("large document", big, 3), ("small record", small, 20000)):
        text = m.dumps_http_json(doc)
        assert text == sorted_json(doc), "module and json.dumps disagree"
        size = len(text.encode())
        timings = [
            ("dumps_http_json", best_of(lambda: m.dumps_http_json(doc), args.rounds, number)),
            ("json.dumps(sort_keys=True, compact)", best_of(lambda: sorted_json(doc), args.rounds, number)),
        ]
        if orjson is not None:
            timings.append(
                ("orjson.dumps(OPT_SORT_KEYS)",
                 best_of(lambda: orjson.dumps(doc, option=orjson.OPT_SORT_KEYS), args.rounds, number))
            )
        report(f"dumps, {title}", size, timings)

    size = len(m.dumps_http_json(rich).encode())
    report(
        "dumps, document with datetimes, enums, bytes, tuples",
        size,
        [
            ("dumps_http_json", best_of(lambda: m.dumps_http_json(rich), args.rounds, 3)),
            ("json.dumps(sort_keys=True, default=str)",
             best_of(lambda: json.dumps(rich, sort_keys=True, separators=(",", ":"), default=str), args.rounds, 3)),
        ],
    )

    # Round trip: Python -> bridge -> Python. deep_merge(x, {}) goes through a
    # JSON value and back once it is registered; normalize_for_json rebuilds
    # the document as Python objects without one.
    size = len(m.dumps_http_json(big).encode())
    timings = [("normalize_for_json", best_of(lambda: m.normalize_for_json(big), args.rounds, 3))]
    try:
        m.deep_merge(small, {})
        timings.append(("deep_merge(x, {}) (JSON value round trip)",
                        best_of(lambda: m.deep_merge(big, {}), args.rounds, 3)))
    except (AttributeError, NotImplementedError, TypeError, ValueError):
        pass
    timings.append(("json.loads(json.dumps(x))", best_of(lambda: json.loads(json.dumps(big)), args.rounds, 3)))
    if orjson is not None:
        timings.append(("orjson.loads(orjson.dumps(x))", best_of(lambda: orjson.loads(orjson.dumps(big)), args.rounds, 3)))
    report("round trip, large document", size, timings)


if __name__ == "__main__":
    main()
