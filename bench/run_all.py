"""The shared hot paths against their strongest Python peers, as one table.

    PYTHONPATH=<dir holding orvan_ai_py*.so> python3 bench/run_all.py [--rounds N] [--only json_out,json_in,...]
        [--collector on|off]

Sections: json_out (dumps_http_json against orjson with sorted keys, counting
its .decode() since ours returns str), json_in (HttpClient.get_json against
httpx + json.loads over loopback; load_json_to_dict against orjson.loads of the
same file), records (record classes against pydantic v2), calls (entry-point
overhead against trivial built-ins of the same arity), import (fresh
interpreters with and without the import).

Each round times ours and the peer back to back (interleaved), and the table
shows the median over the rounds, so that load from other processes on the
machine hits both sides alike. ratio = peer time / our time: above 1 we are
faster. The goal column is the ratio the issue asks for. The JSON sections
time with the cyclic collector on, as a program runs (timeit turns it off);
--collector off times them as timeit does.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import keepalive_server  # noqa: E402  (the keep-alive responder that serves the answers)
import run_json_bench  # noqa: E402  (its record generator)
from bench_json_bridge import api_document  # noqa: E402

ROWS: list[tuple[str, str, float, str, float, str]] = []
# Whether the JSON sections time with the cyclic collector on (--collector).
COLLECTOR = True


def timer(what, env: dict | None, collector: bool):
    """A timeit.Timer for a callable, or for a statement compiled in `env`
    (no call of a Python function around it, for operations of a few ns).
    timeit turns the cyclic collector off while it times; `collector` turns
    it back on, for work that builds many containers, whose collections a
    program pays for."""
    setup = "import gc; gc.enable()" if collector else "pass"
    if isinstance(what, str):
        return timeit.Timer(what, setup=setup, globals=env)
    return timeit.Timer(what, setup=setup)


def compare(section: str, case: str, ours, peer_name: str, peer, number: int, rounds: int, goal: str,
            env: dict | None = None, collector: bool = False) -> None:
    """Median over `rounds` interleaved rounds of `number` runs each."""
    ta, tb = timer(ours, env, collector), timer(peer, env, collector)
    ta.timeit(1)
    tb.timeit(1)
    a, b = [], []
    for _ in range(rounds):
        a.append(ta.timeit(number) / number)
        b.append(tb.timeit(number) / number)
    ROWS.append((section, case, statistics.median(a), peer_name, statistics.median(b), goal))


def fmt_time(s: float) -> str:
    if s >= 1e-3:
        return f"{s * 1e3:8.2f} ms"
    if s >= 1e-6:
        return f"{s * 1e6:8.2f} us"
    return f"{s * 1e9:8.1f} ns"


def print_table() -> None:
    print(f"\n{'section':<9} {'case':<44} {'ours':>11}  {'peer':<34} {'peer time':>11} {'ratio':>6}  goal")
    for section, case, ours, peer_name, peer, goal in ROWS:
        ratio = "     -" if section == "import" else f"{peer / ours:6.2f}"
        print(f"{section:<9} {case:<44} {fmt_time(ours):>11}  {peer_name:<34} {fmt_time(peer):>11} "
              f"{ratio}  {goal}")


# ---------------------------------------------------------------- documents

WORDS = ["alpha", "beta", "gamma", "δέλτα", "naïve", "line\nbreak", 'quote"d', "😀 smile", "théta"]


def small_records(n: int) -> list:
    return run_json_bench.make_records(random.Random(11), n)


def doc_of_size(size: int) -> bytes:
    """A JSON answer of about `size` bytes, shaped like an API listing."""
    if size < 400:
        return json.dumps({"id": "job_0123", "status": "running", "progress": 0.5, "items": [1, 2, 3]}).encode()
    rng = random.Random(size)
    rows = []
    total = 20
    i = 0
    while total < size:
        row = {"id": f"row-{i}", "name": " ".join(rng.choice(WORDS) for _ in range(3)), "score": rng.random(),
               "count": rng.randint(0, 10**6), "ok": i % 2 == 0, "parent": None,
               "tags": ["a", "b", rng.choice(WORDS)], "meta": {"k": "v", "n": i}}
        rows.append(row)
        total += len(json.dumps(row)) + 1
        i += 1
    return json.dumps({"rows": rows, "count": len(rows)}, ensure_ascii=False).encode()


# ---------------------------------------------------------------- json_out


def bench_json_out(m, rounds: int) -> None:
    import orjson

    big = api_document(8000)
    many = small_records(10000)
    one = small_records(1)[0]
    for case, doc, number in (("dumps_http_json, 5 MB document", big, 3),
                              ("dumps_http_json, 10,000 records in a list", many, 10),
                              ("dumps_http_json, one small record", one, 20000)):
        # The same document back (json.dumps writes floats below 1e-5 another way).
        assert json.loads(m.dumps_http_json(doc)) == doc, case
        env = {"dumps": m.dumps_http_json, "orjson": orjson, "SORT": orjson.OPT_SORT_KEYS, "doc": doc}
        compare("json_out", case, "dumps(doc)", "orjson.dumps(SORT_KEYS).decode()",
                "orjson.dumps(doc, option=SORT).decode()", number, rounds, ">= 1.0", env, collector=COLLECTOR)


# ---------------------------------------------------------------- json_in

BODY_SIZES = [100, 10_000, 1_000_000, 10_000_000]


def _serve() -> None:
    keepalive_server.serve({f"/b{s}".encode(): keepalive_server.answer(doc_of_size(s)) for s in BODY_SIZES})


def bench_json_in(m, rounds: int) -> None:
    import httpx
    import orjson

    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        port = int(server.stdout.readline())
        base = f"http://127.0.0.1:{port}"
        ours = m.HttpClient(base, "sk-bench")
        hx = httpx.Client(base_url=base, headers={"Authorization": "Bearer sk-bench"}, timeout=60)
        for size in BODY_SIZES:
            path = f"/b{size}"
            assert ours.get_json(path) == json.loads(hx.get(path).content)
            number = max(1, min(2000, 20_000_000 // (size * 20) or 1))
            compare("json_in", f"get_json, {size:,} B body", lambda: ours.get_json(path), "httpx.get + json.loads",
                    lambda: json.loads(hx.get(path).content), number, rounds, ">= 1.2", collector=COLLECTOR)
        hx.close()
    finally:
        server.stdin.close()
        server.wait(timeout=10)

    with tempfile.TemporaryDirectory() as tmp:
        for label, doc in (("5 MB document", api_document(8000)), ("10,000 records", small_records(10000))):
            path = os.path.join(tmp, "doc.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(doc, f, ensure_ascii=False)
            assert m.load_json_to_dict(path) == doc if isinstance(doc, dict) else True

            def peer(path=path):
                with open(path, "rb") as f:
                    return orjson.loads(f.read())

            compare("json_in", f"load_json_to_dict, {label}", lambda: m.load_json_to_dict(path),
                    "orjson.loads(file bytes)", peer, 3, rounds, ">= 1.0", collector=COLLECTOR)


# ---------------------------------------------------------------- records


def bench_records(m, rounds: int) -> None:
    from bench_records import OBS, RUBRIC, SPEC, ObjectiveSpecModel, RewardObservationModel, RubricModel

    spec, spec_p = m.ObjectiveSpec(**SPEC), ObjectiveSpecModel(**SPEC)
    obs, obs_p = m.RewardObservation(**OBS), RewardObservationModel(**OBS)
    rub, rub_p = m.Rubric(**RUBRIC), RubricModel(**RUBRIC)
    n = 20000
    env = {"spec": spec, "spec_p": spec_p, "obs": obs, "obs_p": obs_p, "rub": rub, "rub_p": rub_p}
    for case, ours, peer in (
        ("ObjectiveSpec.units (scalar)", "spec.units", "spec_p.units"),
        ("RewardObservation.value (scalar)", "obs.value", "obs_p.value"),
        ("Rubric.version (scalar)", "rub.version", "rub_p.version"),
    ):
        compare("records", "getattr " + case, ours, "pydantic v2 attribute", peer, n * 10, rounds, ">= 1.0", env)
    for case, ours, peer in (
        ("Rubric.criteria (5 nested)", "rub.criteria", "rub_p.criteria"),
        ("Rubric.metadata (dict)", "rub.metadata", "rub_p.metadata"),
        ("RewardObservation.metadata", "obs.metadata", "obs_p.metadata"),
    ):
        compare("records", "getattr " + case, ours, "pydantic v2 attribute", peer, n, rounds, ">= 0.33", env)
    compare("records", "Rubric.to_dict()", rub.to_dict, "pydantic model_dump()", rub_p.model_dump, n // 10, rounds,
            ">= 1.5")
    compare("records", "ObjectiveSpec.to_dict()", spec.to_dict, "pydantic model_dump()", spec_p.model_dump, n // 4,
            rounds, ">= 1.5")
    compare("records", "setattr Rubric.version", "rub.version = 'r-2'", "pydantic (validate_assignment)",
            "rub_p.version = 'r-2'", n, rounds, "-", env)
    compare("records", "setattr RewardObservation.value", "obs.value = 0.5", "pydantic (validate_assignment)",
            "obs_p.value = 0.5", n, rounds, "-", env)


# ---------------------------------------------------------------- calls


def bench_calls(m, rounds: int) -> None:
    n = 500_000
    env = {"route": m.optimization_route_gepa_api_version, "jobs_base": m.optimization_route_offline_jobs_base,
           "backoff": m.calculate_backoff, "getlimit": sys.getrecursionlimit, "v": "v1"}
    for case, ours, peer_name, peer in (
        ("0 args: optimization_route_gepa_api_version()", "route()", "sys.getrecursionlimit()", "getlimit()"),
        ("1 arg: optimization_route_offline_jobs_base(v)", "jobs_base(v)", "len(x) (own opcode)", "len(v)"),
        ("1 arg: optimization_route_offline_jobs_base(v)", "jobs_base(v)", "callable(x)", "callable(v)"),
        ("3 args: calculate_backoff(a, b, c)", "backoff(1000, 60000, 3)", "pow(a, b, c)", "pow(1000, 3, 60000)"),
    ):
        compare("calls", case, ours, peer_name, peer, n, rounds, "ratio >= 0.77 (<= 1.3x)", env)


# ---------------------------------------------------------------- import


def bench_import(m, rounds: int) -> None:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(m.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    base, with_import = [], []
    for _ in range(max(20, rounds * 6)):
        for cmd, out in ((["-c", "pass"], base), (["-c", "import orvan_ai_py"], with_import)):
            t0 = time.perf_counter()
            subprocess.run([sys.executable, *cmd], env=env, check=True)
            out.append(time.perf_counter() - t0)
    b, w = statistics.median(base), statistics.median(with_import)
    ROWS.append(("import", "python -c 'import orvan_ai_py' (extra)", w - b, "python -c pass", b,
                 "extra <= 8 ms"))


SECTIONS = {"json_out": bench_json_out, "json_in": bench_json_in, "records": bench_records, "calls": bench_calls,
            "import": bench_import}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", default=",".join(SECTIONS))
    ap.add_argument("--collector", choices=["on", "off"], default="on",
                    help="the cyclic collector while the JSON sections are timed (timeit turns it off)")
    args = ap.parse_args()
    global COLLECTOR
    COLLECTOR = args.collector == "on"
    import orvan_ai_py as m

    print(f"module: {m.__file__}; load average: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; "
          f"collector {args.collector} in the JSON sections")
    for name in args.only.split(","):
        SECTIONS[name](m, args.rounds)
    print_table()


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        _serve()
    else:
        main()
