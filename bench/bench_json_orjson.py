"""The JSON bridge against orjson, rounds interleaved, with text of one
script and of many.

Run with the module importable, e.g.
    PYTHONPATH=build/bindings taskset -c 5 python3 bench/bench_json_orjson.py [--rounds 7] [--only dumps,norm,load]

Rows, each against its peer (ratio = peer time / module time, > 1 means the
module is faster; the median of the rounds, then the lowest and highest):
- dumps_http_json(x) against orjson.dumps(x, option=OPT_SORT_KEYS).decode(),
  which writes the same text (checked);
- normalize_for_json(x) against orjson.loads(orjson.dumps(x)), which gives
  an equal document (checked), with the collector on and off;
- load_json_to_dict(path) against orjson.loads(open(path, "rb").read()), one
  call per fresh interpreter, ours and the peer's in turn, with the collector
  on and off (a long-lived process full of objects makes every collection
  dear and blurs the figure).
The documents: a large API listing (about 5 MB), 10,000 small records, 10 of
them, one record and one listing record; each once with ASCII text only and
once with keys and values in Cyrillic, CJK, accented Latin and emoji. A list
is made after each timed call, so that a collection the call put off runs
inside the timing, for both sides alike.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import unicodedata
import zlib

import orjson
import orvan_ai_py as m

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_json_bench  # noqa: E402  (its record generator)
from bench_json_bridge import api_document  # noqa: E402

# The text beyond ASCII: keys renamed, and every word of a value replaced by
# one of these (picked by the word, so the documents stay the same).
MIXED_WORDS = ["alpha", "δέλτα", "Привет", "мир", "日本語", "中文字", "café", "naïve", "😀", "🚀go", "théta"]
MIXED_KEYS = {
    "name": "имя", "tags": "标签", "metrics": "métriques", "note": "注記😀", "description": "описание",
    "metadata": "métadonnées", "model": "模型", "step": "шаг",
}


def ascii_text(s: str) -> str:
    return unicodedata.normalize("NFKD", s).encode("ascii", "ignore").decode()


def retext(x, mixed: bool):
    """The document with its text made ASCII only (accents dropped, other
    characters left out) or made of many scripts."""
    if isinstance(x, dict):
        return {(MIXED_KEYS.get(k, k) if mixed else ascii_text(k)): retext(v, mixed) for k, v in x.items()}
    if isinstance(x, list):
        return [retext(v, mixed) for v in x]
    if not isinstance(x, str):
        return x
    if not mixed:
        return ascii_text(x)
    return " ".join(MIXED_WORDS[zlib.crc32(w.encode()) % len(MIXED_WORDS)] for w in x.split(" "))


def documents() -> dict:
    docs = {}
    for tag, mixed in (("ascii", False), ("mixed", True)):
        records = retext(run_json_bench.make_records(random.Random(11), 10000), mixed)
        listing = retext(api_document(8000), mixed)
        docs[f"listing 5 MB, {tag}"] = listing
        docs[f"10,000 records, {tag}"] = records
        docs[f"10 records, {tag}"] = records[:10]
        docs[f"1 record, {tag}"] = records[0]
        docs[f"1 listing record, {tag}"] = listing["records"][0]
    # Slashes in strings, which start no comment.
    docs["10,000 records with URLs"] = [
        dict(r, url=f"https://api.example.test/v1/items/{i}") for i, r in enumerate(docs["10,000 records, ascii"])
    ]
    return docs


def calls_per_round(name: str) -> int:
    if name.startswith("listing"):
        return 3
    if name.startswith("10,000"):
        return 10
    return 5000 if name.startswith("10 ") else 20000


def report(name: str, ours: list[float], peer: list[float]) -> None:
    ratios = [p / o for o, p in zip(ours, peer)]
    print(f"  {name:<28} x{statistics.median(ratios):5.2f} [{min(ratios):4.2f}..{max(ratios):4.2f}]"
          f"  module {statistics.median(ours) * 1e6:10.1f} us  peer {statistics.median(peer) * 1e6:10.1f} us",
          flush=True)


def interleaved(ours, peer, number: int, rounds: int, collector: bool) -> tuple[list[float], list[float]]:
    times = ([], [])
    (gc.enable if collector else gc.disable)()
    try:
        for _ in range(rounds):
            for fn, out in ((ours, times[0]), (peer, times[1])):
                t0 = time.perf_counter()
                for _ in range(number):
                    fn()
                out.append((time.perf_counter() - t0) / number)
    finally:
        gc.enable()
    return times


def run_dumps(docs: dict, rounds: int) -> None:
    print("dumps_http_json(x) vs orjson.dumps(x, option=OPT_SORT_KEYS).decode(), collector on")
    for name, doc in docs.items():
        assert m.dumps_http_json(doc) == orjson.dumps(doc, option=orjson.OPT_SORT_KEYS).decode(), name
        report(name, *interleaved(lambda: m.dumps_http_json(doc),
                                  lambda: orjson.dumps(doc, option=orjson.OPT_SORT_KEYS).decode(),
                                  calls_per_round(name), rounds, True))


def run_normalize(docs: dict, rounds: int) -> None:
    for collector in (True, False):
        print(f"normalize_for_json(x) vs orjson.loads(orjson.dumps(x)), collector {'on' if collector else 'off'}")
        for name, doc in docs.items():
            assert json.dumps(m.normalize_for_json(doc)) == json.dumps(orjson.loads(orjson.dumps(doc))), name
            report(name, *interleaved(lambda: (m.normalize_for_json(doc), [None]),
                                      lambda: (orjson.loads(orjson.dumps(doc)), [None]),
                                      calls_per_round(name), rounds, collector))


ONE_LOAD = r"""
import gc, sys, time
which, path, collector = sys.argv[1], sys.argv[2], sys.argv[3] == "on"
if which == "module":
    import orvan_ai_py as m
    f = lambda: m.load_json_to_dict(path)
else:
    import orjson
    f = lambda: orjson.loads(open(path, "rb").read())
if not collector:
    gc.disable()
t0 = time.perf_counter()
x = f()
y = [None]
print(time.perf_counter() - t0)
"""


def run_load(docs: dict, rounds: int) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for name in docs:
            if name.startswith(("listing", "10,000")):
                paths[name] = os.path.join(tmp, f"{len(paths)}.json")
                with open(paths[name], "wb") as f:
                    f.write(orjson.dumps(docs[name]))
        for collector in ("on", "off"):
            print("load_json_to_dict(path) vs orjson.loads(open(path, 'rb').read()), fresh process,"
                  f" collector {collector}")
            for name, path in paths.items():
                times = ([], [])
                for _ in range(rounds):
                    for which, out in (("module", times[0]), ("peer", times[1])):
                        text = subprocess.check_output([sys.executable, "-c", ONE_LOAD, which, path, collector])
                        out.append(float(text))
                report(name, *times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--only", default="dumps,norm,load", help="comma-separated: dumps, norm, load")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}")
    docs = documents()
    only = args.only.split(",")
    if "dumps" in only:
        run_dumps(docs, args.rounds)
    if "norm" in only:
        run_normalize(docs, args.rounds)
    if "load" in only:
        run_load(docs, args.rounds * 2 + 1)


if __name__ == "__main__":
    main()
