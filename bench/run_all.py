"""The project's benchmark table: every figure the project quotes, measured
through the Python API as a user calls it, each against its peer.

    PYTHONPATH=<dir holding orvan_ai_py*.so> python3 bench/run_all.py
        [--only SECTION,...] [--skip SECTION,...] [--rounds N] [--target S]
        [--quick] [--collector on|off|both] [--cpu N] [--server-cpu N]
        [--bench-exe-dir DIR] [--list]

The table goes to standard output (the header first: module, peers'
versions, cores, load average before and after); each row is also logged to
standard error as it is measured. The default run takes about 10-15
minutes; --quick (3 rounds, shorter measurements, smaller documents, the
collector on only) about one, and is not for quoting.

How every row is measured
- Ours and the peer alternate: each round times one side and then the other
  (the order swaps every round), so that load from other processes hits both
  alike. A round times a loop of calls sized to take about --target seconds
  (0.2 s; the same count for both sides) and keeps the time per call.
- Each side shows the median over the rounds and their spread [min-max]
  (the import section, with many more runs, shows the quartiles, marked IQR).
  ratio = peer median / our median: above 1 we are faster. The bracket
  after it is the range of the per-round ratios. "met" compares the ratio
  with the goal: "yes", "no", with "?" added when the goal lies inside the
  per-round range (the rounds disagree: re-run on a quieter machine).
- gc: the cyclic collector on (as a program runs; timeit turns it off, so
  each measurement turns it back on) or off. With --collector both (the
  default), rows that build many containers run both ways; rows that do not
  run with it on.
- Documents hold non-ASCII text (Cyrillic, CJK, accented Latin, emoji) in
  keys and values, made by bench_common.non_ascii from the generators of the
  older bench scripts; json_out, json_norm and records also run ASCII-only.
- The timing process is pinned to one core (--cpu, default the last one it
  may use) and the stand-in servers to another (--server-cpu, default the
  one before). The module's own threads share the timing core. Load average
  before and after, CPU count and the cores are in the header, with the time
  of a fixed pure-Python loop on the timing core before and after: when it
  is slower than usual, other processes shared the core (times grow; the
  ratios, interleaved, much less), and the run is worth repeating.
- Rows marked "C++:" time a program of bench/*.cpp (a build with
  -DORVAN_BUILD_BENCH=ON; found next to the module's build or with
  --bench-exe-dir); they are listed only when the program is there.

Sections, their rows and goals (ratio = peer time / our time)
  json_out     dumps_http_json vs orjson.dumps(OPT_SORT_KEYS).decode() on a
               ~5 MB document, 10,000 small records, one small record, each
               ASCII-only and non-ASCII, gc on and off: goal >= 1.0
  json_norm    normalize_for_json vs orjson.loads(orjson.dumps(x)) (the
               like-for-like copy: ours keeps key order, so no sorting), the
               same six documents, gc on and off: goal >= 1.0
  json_in      HttpClient.get_json vs httpx.Client.get + json.loads over
               loopback, bodies of 100 B to 10 MB: goal >= 1.2;
               load_json_to_dict vs orjson.loads(file bytes) on 10,000
               records and the 5 MB document, each call in a fresh process
               (one process per measurement, the sides alternating) and
               warm in one process: goal >= 1.0
  records      attribute reads of scalars (goal >= 1.0) and of nested
               records, lists and dicts (goal >= 0.33), attribute writes
               (no goal), to_dict() of Rubric, ObjectiveSpec and
               RewardObservation vs pydantic v2 model_dump() (goal >= 1.5),
               ASCII and non-ASCII, gc on and off for to_dict
  sse          stream_sse_events vs httpx-sse on a kept httpx.Client: a
               3-event stream (goal >= 1.0), a 10,000-event stream with
               json.loads(ev.data) on the peer side (ours hands out parsed
               objects; goal >= 1.8), and the same with the peer not
               parsing (no goal)
  tracing      SessionTracer.record_event / record_message vs a Python
               sqlite3 writer of the same rows (memory and file),
               get_session of 1,000 steps vs sqlite3 + dict building,
               serialize_trace_for_http of a ~10 MB trace vs
               json.dumps(sort_keys=True, compact): no goal quoted
  http         HttpClient.get_json vs httpx.Client and requests.Session, one
               keep-alive connection, small and ~77 KB bodies: no goal quoted
  jobs         poll_events of a 10,000-event page and
               OrvanClient.get_job_status vs requests.Session + .json():
               no goal quoted
  task_apps    ContainerClient.health vs httpx.Client (no goal); C++:
               package_context vs tarfile, rollout body vs json.dumps
  orchestration validate_prompt_learning_config_strict of a 100-module
               MIPRO configuration vs jsonschema; ProgressTracker.update at
               1,000 candidates vs json.loads of its state; C++: events
               through parser and tracker vs json.loads + dict update: no
               goal quoted
  toml         parse_toml vs tomllib.loads and load_toml vs tomllib.load on
               a ~1 MB configuration: no goal quoted
  relay        a 1 KiB GET relayed through the tunnel agent vs the same GET
               made directly and with httpx (latency p50 per round, timed by
               the stand-in relay): relayed at most 1.5x, i.e. goal >= 0.67;
               against the floor of a relayed request, the direct GET plus
               one WebSocket round trip between the stand-in relay and the
               agent (ws ping): no goal; throughput with 16 in flight vs
               direct: no goal
  gateway      the local gateway vs nginx as a reverse proxy to the same app,
               and vs the app directly (throughput, as time per request;
               needs nginx and a test build): no goal quoted
  calls        entry-point overhead vs built-ins of the same arity:
               goal >= 0.77 (at most 1.3x a built-in)
  import       python -c 'import orvan_ai_py' against python -c pass:
               goal: at most 8 ms extra
"""

from __future__ import annotations

import argparse
import datetime
import gc
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from bench_common import FileServer, Server, ascii_only, is_ascii_doc, non_ascii, non_ascii_text, pin  # noqa: E402

# ---------------------------------------------------------------- options and rows


@dataclass
class Options:
    rounds: int = 5
    target: float = 0.2
    collectors: tuple = ("on", "off")
    cpu: int | None = None
    server_cpu: int | None = None
    quick: bool = False
    bench_exe_dir: str | None = None


OPT = Options()


@dataclass
class Goal:
    ratio: float | None = None  # ratio >= this
    text: str = "-"
    max_ours: float | None = None  # or: our median at most this (seconds)

    def quoted(self) -> bool:
        return self.ratio is not None or self.max_ours is not None

    def met(self, row: "Row") -> str:
        if self.max_ours is not None:
            lo, hi = sorted(row.ours)[len(row.ours) // 4], sorted(row.ours)[-(len(row.ours) // 4) - 1]
            mark = "yes" if statistics.median(row.ours) <= self.max_ours else "no"
            return mark + ("?" if lo <= self.max_ours < hi else "")
        if self.ratio is None:
            return ""
        ratio, lo, hi = ratio_of(row)
        mark = "yes" if ratio >= self.ratio else "no"
        return mark + ("?" if lo < self.ratio <= hi else "")


NO_GOAL = Goal()


def at_least(x: float) -> Goal:
    return Goal(x, f">= {x:g}")


@dataclass
class Row:
    section: str
    case: str
    gc: str
    ours: list
    peer_name: str
    peer: list
    goal: Goal
    spread: str = "minmax"  # or "iqr"


ROWS: list[Row] = []
NOTES: list[str] = []


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def add_row(row: Row) -> None:
    ROWS.append(row)
    log("  " + format_row(row))


# ---------------------------------------------------------------- timing


def make_timer(what, env: dict | None, collector: bool) -> timeit.Timer:
    """A timeit.Timer for a callable, or for a statement compiled in `env`
    (no Python call around it, for operations of a few ns). timeit turns the
    collector off while it times; the setup turns it back on for `collector`."""
    setup = "import gc; gc.enable()" if collector else "import gc; gc.disable()"
    if isinstance(what, str):
        return timeit.Timer(what, setup=setup, globals=env)
    return timeit.Timer(what, setup=setup)


def calibrate(timers: list, target: float) -> int:
    """The loop count that makes the slower side's measurement take about
    `target` seconds."""
    number = 1
    while True:
        t = max(tm.timeit(number) for tm in timers)
        if t >= min(0.02, target / 2) or number >= 10**8:
            break
        number *= 10
    return max(1, int(number * target / max(t, 1e-9)))


def interleave(ours, peer, rounds: int) -> tuple[list, list]:
    """`rounds` alternating measurements of two zero-argument callables that
    each return seconds; the side that goes first swaps every round."""
    a, b = [], []
    for i in range(rounds):
        if i % 2 == 0:
            a.append(ours())
            b.append(peer())
        else:
            b.append(peer())
            a.append(ours())
    return a, b


def gc_modes(matters: bool) -> list:
    if matters:
        return list(OPT.collectors)
    return ["off"] if OPT.collectors == ("off",) else ["on"]


def compare(section: str, case: str, ours, peer_name: str, peer, goal: Goal, *, env: dict | None = None,
            matters: bool = True, number: int | None = None, per: int = 1) -> None:
    """Times `ours` and `peer` (callables or statements in `env`) in
    interleaved rounds, per gc mode; `per` divides a call's time (a call
    doing `per` operations)."""
    for mode in gc_modes(matters):
        ta, tb = make_timer(ours, env, mode == "on"), make_timer(peer, env, mode == "on")
        ta.timeit(1)
        tb.timeit(1)
        n = number or calibrate([ta, tb], OPT.target)
        a, b = interleave(lambda: ta.timeit(n) / n / per, lambda: tb.timeit(n) / n / per, OPT.rounds)
        add_row(Row(section, case, mode, a, peer_name, b, goal))


# ---------------------------------------------------------------- the table


def fmt_time(s: float) -> str:
    if s >= 1.0:
        return f"{s:.3g} s"
    if s >= 1e-3:
        return f"{s * 1e3:.3g} ms"
    if s >= 1e-6:
        return f"{s * 1e6:.3g} us"
    return f"{s * 1e9:.3g} ns"


def spread(xs: list, kind: str) -> str:
    if kind == "iqr" and len(xs) >= 4:
        q = statistics.quantiles(xs, n=4)
        return f"IQR {fmt_time(q[0])}-{fmt_time(q[2])}"
    return f"{fmt_time(min(xs))}-{fmt_time(max(xs))}"


def ratio_of(row: Row) -> tuple[float, float, float]:
    r = statistics.median(row.peer) / statistics.median(row.ours)
    per_round = [p / o for o, p in zip(row.ours, row.peer)]
    return r, min(per_round), max(per_round)


# Column widths: section, case, gc, ours, peer name, peer.
WIDTHS = (13, 62, 3, 30, 32, 30)


def format_row(row: Row) -> str:
    ours = f"{fmt_time(statistics.median(row.ours))} [{spread(row.ours, row.spread)}]"
    peer = f"{fmt_time(statistics.median(row.peer))} [{spread(row.peer, row.spread)}]"
    if row.goal.max_ours is not None:
        ratio_txt = "-"  # the goal is on our time alone
    else:
        r, lo, hi = ratio_of(row)
        ratio_txt = f"{r:.2f} [{lo:.2f}-{hi:.2f}]"
    w = WIDTHS
    return (f"{row.section:<{w[0]}} {row.case:<{w[1]}} {row.gc:<{w[2]}} {ours:<{w[3]}} {row.peer_name:<{w[4]}} "
            f"{peer:<{w[5]}} {ratio_txt:<18} {row.goal.text:<9} {row.goal.met(row)}")


def print_table() -> None:
    head = Row("section", "case", "gc", [1.0], "peer", [1.0], NO_GOAL)
    line = format_row(head)
    # The header line: the same columns, other words.
    w = WIDTHS
    print(f"{'section':<{w[0]}} {'case':<{w[1]}} {'gc':<{w[2]}} {'ours: median [min-max]':<{w[3]}} "
          f"{'peer':<{w[4]}} {'peer: median [min-max]':<{w[5]}} {'ratio [rounds]':<18} {'goal':<9} met")
    print("-" * len(line))
    last = None
    for row in ROWS:
        if last is not None and row.section != last:
            print()
        last = row.section
        print(format_row(row))
    if NOTES:
        print("\nnotes:")
        for n in NOTES:
            print(f"- {n}")
    goals = [r for r in ROWS if r.goal.quoted()]
    missed = [r for r in goals if r.goal.met(r).startswith("no")]
    print(f"\ngoals: {len(goals) - len(missed)} of {len(goals)} rows met")
    for r in missed:
        got = (fmt_time(statistics.median(r.ours)) if r.goal.max_ours is not None
               else f"ratio {ratio_of(r)[0]:.2f}")
        print(f"  missed: {r.section}: {r.case} (gc {r.gc}): {got}, goal {r.goal.text}")


# ---------------------------------------------------------------- documents

WORDS = ["alpha", "beta", "gamma", "δέλτα", "naïve", "line\nbreak", 'quote"d', "😀 smile", "théta"]


def small_records(n: int) -> list:
    import run_json_bench

    return run_json_bench.make_records(random.Random(11), n)


def doc_of_size(size: int) -> bytes:
    """A JSON answer of about `size` bytes, shaped like an API listing, with
    non-ASCII keys and values."""
    if size < 400:
        doc = {"id": "job_0123", "status": "running", "progress": 0.5, "items": [1, 2, 3]}
        return json.dumps(non_ascii(doc), ensure_ascii=False).encode()
    rng = random.Random(size)
    rows = []
    total = 20
    i = 0
    while total < size:
        row = non_ascii({"id": f"row-{i}", "name": " ".join(rng.choice(WORDS) for _ in range(3)),
                         "score": rng.random(), "count": rng.randint(0, 10**6), "ok": i % 2 == 0, "parent": None,
                         "tags": ["a", "b", rng.choice(WORDS)], "meta": {"k": "v", "n": i}})
        rows.append(row)
        total += len(json.dumps(row, ensure_ascii=False).encode()) + 1
        i += 1
    return json.dumps({"rows": rows, "count": len(rows)}, ensure_ascii=False).encode()


def json_documents():
    """(shape, text, document) for json_out and json_norm: three shapes, each
    ASCII-only and with non-ASCII text. Made one at a time, so that the
    collector's full passes see only the document being timed (and what
    the process always holds), not the other five."""
    from bench_json_bridge import api_document

    for shape, make in (("5 MB document", lambda: api_document(8000)),
                        ("10,000 records", lambda: small_records(10000)),
                        ("one small record", lambda: small_records(1)[0])):
        a = ascii_only(make())
        assert is_ascii_doc(a)
        yield shape, "ASCII", a
        del a
        gc.collect()
        u = non_ascii(make())
        assert not is_ascii_doc(u)
        yield shape, "non-ASCII", u
        del u
        gc.collect()


def size_text(n: int) -> str:
    if n >= 1_000_000:
        return f"{n / 1e6:.1f} MB"
    if n >= 10_000:
        return f"{n / 1e3:.0f} KB"
    return f"{n} B"


# ---------------------------------------------------------------- json_out and json_norm


def bench_json_out(m) -> None:
    import orjson

    for shape, text, doc in json_documents():
        ours_text = m.dumps_http_json(doc)
        peer_text = orjson.dumps(doc, option=orjson.OPT_SORT_KEYS).decode()
        assert json.loads(ours_text) == json.loads(peer_text) == doc, shape
        if ours_text != peer_text:
            NOTES.append(f"json_out {shape} {text}: texts differ in number notation only (same values)")
        size = len(ours_text.encode())
        label = shape if shape != "5 MB document" else f"{size_text(size)} document"
        env = {"dumps": m.dumps_http_json, "orjson": orjson, "SORT": orjson.OPT_SORT_KEYS, "doc": doc}
        compare("json_out", f"dumps_http_json, {label}, {text}", "dumps(doc)", "orjson.dumps(SORT_KEYS).decode()",
                "orjson.dumps(doc, option=SORT).decode()", at_least(1.0), env=env)


def bench_json_norm(m) -> None:
    import orjson

    for shape, text, doc in json_documents():
        ours_out = m.normalize_for_json(doc)
        peer_out = orjson.loads(orjson.dumps(doc))
        # Equal and in the same key order (json.dumps keeps the order).
        assert ours_out == peer_out == doc, shape
        assert json.dumps(ours_out, ensure_ascii=False) == json.dumps(peer_out, ensure_ascii=False), shape
        env = {"norm": m.normalize_for_json, "orjson": orjson, "doc": doc}
        compare("json_norm", f"normalize_for_json, {shape}, {text}", "norm(doc)", "orjson.loads(orjson.dumps(x))",
                "orjson.loads(orjson.dumps(doc))", at_least(1.0), env=env)


# ---------------------------------------------------------------- json_in

BODY_SIZES = [100, 10_000, 1_000_000, 10_000_000]

FRESH_CHILD = """
import gc, sys, time
which, path, collector = sys.argv[1:]
import orjson
import orvan_ai_py as m
if collector == "off":
    gc.disable()
t0 = time.perf_counter()
if which == "ours":
    m.load_json_to_dict(path)
else:
    with open(path, "rb") as f:
        orjson.loads(f.read())
print(time.perf_counter() - t0)
"""


def fresh_call(which: str, path: str, collector: str) -> float:
    out = subprocess.run([sys.executable, "-c", FRESH_CHILD, which, path, collector], check=True,
                         capture_output=True, text=True, env=module_env()).stdout
    return float(out)


def bench_json_in(m) -> None:
    import httpx
    import orjson

    bodies = {s: doc_of_size(s) for s in BODY_SIZES}
    with FileServer({f"/b{s}": (b, "application/json") for s, b in bodies.items()}, OPT.server_cpu) as server:
        ours = m.HttpClient(server.base, "sk-bench")
        hx = httpx.Client(base_url=server.base, headers={"Authorization": "Bearer sk-bench"}, timeout=60)
        for size, body in bodies.items():
            path = f"/b{size}"
            assert ours.get_json(path) == json.loads(hx.get(path).content) == json.loads(body)
            compare("json_in", f"get_json, {size_text(len(body))} body", lambda path=path: ours.get_json(path),
                    "httpx.get + json.loads", lambda path=path: json.loads(hx.get(path).content), at_least(1.2))
        hx.close()

    from bench_json_bridge import api_document

    with tempfile.TemporaryDirectory() as tmp:
        for label, doc in (("10,000 records", non_ascii(small_records(10000))),
                           ("5 MB document", non_ascii(api_document(8000)))):
            path = os.path.join(tmp, "doc.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(doc, f, ensure_ascii=False)
            assert m.load_json_to_dict(path) == doc
            size = size_text(os.path.getsize(path))
            for mode in gc_modes(True):
                a, b = interleave(lambda: fresh_call("ours", path, mode), lambda: fresh_call("peer", path, mode),
                                  OPT.rounds)
                add_row(Row("json_in", f"load_json_to_dict, {label} ({size}), fresh process", mode, a,
                            "orjson.loads(file bytes)", b, at_least(1.0)))

            def peer(path=path):
                with open(path, "rb") as f:
                    return orjson.loads(f.read())

            compare("json_in", f"load_json_to_dict, {label} ({size}), warm", lambda path=path: m.load_json_to_dict(path),
                    "orjson.loads(file bytes)", peer, at_least(1.0))


# ---------------------------------------------------------------- records

SPEC_U = {"key": "latency_ms", "direction": "minimize", "units": "мс", "description": "задержка ответа — 応答 ⏱",
          "target": 120.0, "max_value": 500.0}
OBS_U = {"value": 0.75, "reward_type": "shaped", "scope": "event", "event_id": "событие-1 😀", "turn_number": 3,
         "metadata": {"шаг": 3, "タグ": ["a", "é"], "note": "naïve café"}}
RUBRIC_U = {
    "version": "версия-1",
    "goal_text": "Отвечай полезно — 役に立つ答え 👍",
    "criteria": [
        {"id": f"критерий-{i}", "description": "текст критерия — 基準の説明 ✓ " * 3, "weight": 0.2,
         "required": i % 2 == 0,
         "examples": [{"content": "пример 例", "expected_score": 0.5, "explanation": "почему — なぜ 🤔"}]}
        for i in range(5)
    ],
    "metadata": {"владелец": "команда", "révision": 4, "チーム": "研究"},
}


def bench_records(m) -> None:
    from bench_records import OBS, RUBRIC, SPEC, ObjectiveSpecModel, RewardObservationModel, RubricModel

    for text, spec_d, obs_d, rub_d in (("ASCII", SPEC, OBS, RUBRIC), ("non-ASCII", SPEC_U, OBS_U, RUBRIC_U)):
        spec, spec_p = m.ObjectiveSpec(**spec_d), ObjectiveSpecModel(**spec_d)
        obs, obs_p = m.RewardObservation(**obs_d), RewardObservationModel(**obs_d)
        rub, rub_p = m.Rubric(**rub_d), RubricModel(**rub_d)
        env = {"spec": spec, "spec_p": spec_p, "obs": obs, "obs_p": obs_p, "rub": rub, "rub_p": rub_p,
               "version": rub_d["version"] + "-2"}
        for rec, rec_p in ((spec, spec_p), (obs, obs_p), (rub, rub_p)):
            assert rec.to_dict() == rec_p.model_dump(), type(rec).__name__
        for case, ours, peer in (
            ("ObjectiveSpec.units (str)", "spec.units", "spec_p.units"),
            ("RewardObservation.value (float)", "obs.value", "obs_p.value"),
            ("Rubric.version (str)", "rub.version", "rub_p.version"),
        ):
            compare("records", f"getattr {case}, {text}", ours, "pydantic v2 attribute", peer, at_least(1.0),
                    env=env, matters=False)
        for case, ours, peer in (
            ("Rubric.criteria (5 nested)", "rub.criteria", "rub_p.criteria"),
            ("Rubric.metadata (dict)", "rub.metadata", "rub_p.metadata"),
            ("RewardObservation.metadata", "obs.metadata", "obs_p.metadata"),
        ):
            # Each read builds the nested records, list or dict anew.
            compare("records", f"getattr {case}, {text}", ours, "pydantic v2 attribute", peer, at_least(0.33),
                    env=env)
        compare("records", f"setattr Rubric.version, {text}", "rub.version = version",
                "pydantic (validate_assignment)", "rub_p.version = version", NO_GOAL, env=env, matters=False)
        compare("records", f"setattr RewardObservation.value, {text}", "obs.value = 0.5",
                "pydantic (validate_assignment)", "obs_p.value = 0.5", NO_GOAL, env=env, matters=False)
        for name, rec, rec_p in (("Rubric", rub, rub_p), ("ObjectiveSpec", spec, spec_p),
                                 ("RewardObservation", obs, obs_p)):
            compare("records", f"{name}.to_dict(), {text}", rec.to_dict, "pydantic model_dump()", rec_p.model_dump,
                    at_least(1.5))


# ---------------------------------------------------------------- sse

SSE_TEXT = ["candidate", "evaluated", "reward", "prompt", "answer", "stage", "score", "rollout", "policy"]


def sse_stream(n: int, seed: int = 1) -> bytes:
    """`n` events whose data is one JSON object each (non-ASCII keys and
    values), with id and event fields, LF and CRLF lines and comments."""
    rng = random.Random(seed)
    parts = []
    for i in range(1, n + 1):
        payload = non_ascii({"seq": i, "type": "gepa.candidate.evaluated", "level": "info",
                             "data": {"candidate_id": f"c{i}", "reward": rng.random(),
                                      "text": " ".join(rng.choice(SSE_TEXT) for _ in range(rng.randint(20, 40)))}})
        eol = "\r\n" if i % 3 == 0 else "\n"
        block = f"id: {i}{eol}event: progress{eol}data: {json.dumps(payload, ensure_ascii=False)}{eol}{eol}"
        if i % 10 == 0:
            block = f": keep-alive{eol}" + block
        parts.append(block)
    return "".join(parts).encode()


def bench_sse(m) -> None:
    import httpx
    import httpx_sse

    long_n = 2_000 if OPT.quick else 10_000
    streams = {"/sse3": (sse_stream(3), 3), "/sse_long": (sse_stream(long_n), long_n)}
    with FileServer({p: (body, "text/event-stream") for p, (body, _) in streams.items()}, OPT.server_cpu) as server:
        client = httpx.Client(timeout=60)

        def ours(url, expect):
            n = 0
            for _ in m.stream_sse_events(url):
                n += 1
            assert n == expect

        def peer(url, expect, parse):
            n = 0
            with httpx_sse.connect_sse(client, "GET", url) as source:
                for ev in source.iter_sse():
                    if parse:
                        json.loads(ev.data)
                    n += 1
            assert n == expect

        first = next(iter(m.stream_sse_events(server.base + "/sse3")))
        with httpx_sse.connect_sse(client, "GET", server.base + "/sse3") as source:
            assert first == json.loads(next(iter(source.iter_sse())).data)
        url3, url_long = server.base + "/sse3", server.base + "/sse_long"
        size = size_text(len(streams["/sse_long"][0]))
        compare("sse", "stream_sse_events, 3 events", lambda: ours(url3, 3), "httpx-sse + json.loads",
                lambda: peer(url3, 3, True), at_least(1.0), matters=False)
        compare("sse", f"stream_sse_events, {long_n:,} events ({size})", lambda: ours(url_long, long_n),
                "httpx-sse + json.loads", lambda: peer(url_long, long_n, True), at_least(1.8))
        compare("sse", f"stream_sse_events, {long_n:,} events, peer not parsing", lambda: ours(url_long, long_n),
                "httpx-sse (no json.loads)", lambda: peer(url_long, long_n, False), NO_GOAL, matters=False)
        client.close()


# ---------------------------------------------------------------- tracing


def bench_tracing(m) -> None:
    import bench_tracing as bt

    event = {**bt.EVENT, "metadata": {"шаг": 1, "note": "привет 世界 😀 café"}}
    message = {**bt.MESSAGE, "content": {"text": "привет, 世界! naïve café 😀"}, "metadata": {"шаг": 1}}
    n = 500 if OPT.quick else 2000
    with tempfile.TemporaryDirectory() as tmp:
        schema = bt.schema_sql()
        counter = iter(range(10**9))
        for op in ("event", "message"):
            payload = event if op == "event" else message
            for where in ("memory", "file"):
                def ours(op=op, where=where, payload=payload):
                    tracer = (m.SessionTracer.memory() if where == "memory"
                              else m.SessionTracer.file(os.path.join(tmp, f"o{next(counter)}.db")))
                    tracer.start_session("bench")
                    call = tracer.record_event if op == "event" else tracer.record_message
                    for _ in range(n):
                        call(payload)

                def peer(op=op, where=where, payload=payload):
                    w = bt.PythonWriter(":memory:" if where == "memory" else os.path.join(tmp, f"p{next(counter)}.db"),
                                        schema)
                    call = w.event if op == "event" else w.message
                    for _ in range(n):
                        call(payload)

                compare("tracing", f"record_{op}, {where} ({n} inserts, per insert)", ours, "sqlite3 writer", peer,
                        NO_GOAL, matters=False, number=1, per=n)

        path = os.path.join(tmp, "steps.db")
        tracer = bt.session_db(path, 1000, lambda i: {"i": i, "заметка": "шаг — 日本 😀"})
        got, want = tracer.get_session("s"), bt.sqlite3_get_session(path)
        assert [s["step_metadata"] for s in got["session_time_steps"]] == \
            [s["step_metadata"] for s in want["session_time_steps"]]
        compare("tracing", "get_session, 1,000 steps", lambda: tracer.get_session("s"), "sqlite3 + dicts",
                lambda: bt.sqlite3_get_session(path), NO_GOAL)
        del tracer

    trace = non_ascii(bt.big_trace(2_000_000 if OPT.quick else 10_000_000), keys=False)
    trace["metadata"].update({"ключ": "значение", "鍵": "値 😀"})

    def peer_dumps():
        return json.dumps(trace, sort_keys=True, separators=(",", ":"), ensure_ascii=False)

    ours_text = m.serialize_trace_for_http(trace)
    assert json.loads(ours_text) == json.loads(peer_dumps())
    compare("tracing", f"serialize_trace_for_http, {size_text(len(ours_text.encode()))} trace",
            lambda: m.serialize_trace_for_http(trace), "json.dumps(sort_keys, compact)", peer_dumps, NO_GOAL,
            matters=False)


# ---------------------------------------------------------------- http


def bench_http(m) -> None:
    import bench_http_client as bh
    import httpx
    import requests

    small = json.dumps(non_ascii(json.loads(bh.SMALL)), ensure_ascii=False).encode()
    # bench_http_client's 77 KB listing with non-ASCII text, cut back to its
    # size (the longer keys and words would make it 130 KB).
    large_doc = non_ascii(json.loads(bh.LARGE))
    (rows,) = large_doc.values()
    while len(json.dumps(large_doc, ensure_ascii=False).encode()) > len(bh.LARGE):
        del rows[-max(1, len(rows) // 50):]
    large = json.dumps(large_doc, ensure_ascii=False).encode()
    with FileServer({"/small": (small, "application/json"), "/large": (large, "application/json")},
                    OPT.server_cpu) as server:
        base = server.base
        ours = m.HttpClient(base, "sk-bench")
        hx = httpx.Client(base_url=base, headers={"Authorization": "Bearer sk-bench"})
        rq = requests.Session()
        rq.headers["Authorization"] = "Bearer sk-bench"
        for path, body in (("/small", small), ("/large", large)):
            assert ours.get_json(path) == hx.get(path).json() == rq.get(base + path).json() == json.loads(body)
            for peer_name, peer in (("httpx.Client .json()", lambda path=path: hx.get(path, params={"i": "1"}).json()),
                                    ("requests.Session .json()",
                                     lambda path=path: rq.get(base + path, params={"i": "1"}).json())):
                compare("http", f"get_json, {size_text(len(body))} body, keep-alive",
                        lambda path=path: ours.get_json(path, {"i": "1"}), peer_name, peer, NO_GOAL, matters=False)
        hx.close()
        rq.close()


# ---------------------------------------------------------------- jobs


def bench_jobs(m) -> None:
    import requests
    import run_jobs_bench

    page = json.loads(run_jobs_bench.make_page(10_000))
    for e in page["events"]:
        e["message"] = non_ascii_text(e["message"])
        e["data"]["tags"] = ["a", "б", "標"]
    page = json.dumps(page, ensure_ascii=False).encode()
    status = json.dumps({"job_id": "j1", "status": "running", "best_reward": 0.5, "generations_completed": 3,
                         "candidates_evaluated": 12, "message": "идёт — 進行中 🚀"}, ensure_ascii=False).encode()
    with FileServer({"/api/v1/offline/jobs/j1/events": (page, "application/json"),
                     "/api/v1/offline/jobs/j1": (status, "application/json")}, OPT.server_cpu) as server:
        base = server.base
        session = requests.Session()
        session.headers["Authorization"] = "Bearer sk-bench"
        url = base + "/api/v1/offline/jobs/j1/events"
        assert len(m.poll_events("eval", "j1", base, "sk-bench")["events"]) == 10_000
        compare("jobs", f"poll_events, 10,000-event page ({size_text(len(page))})",
                lambda: m.poll_events("eval", "j1", base, "sk-bench"), "requests.Session .json()",
                lambda: session.get(url).json(), NO_GOAL)
        client = m.OrvanClient("sk-bench", base)
        assert client.get_job_status("j1")["status"] == "running"
        compare("jobs", "OrvanClient.get_job_status", lambda: client.get_job_status("j1"),
                "requests.Session .json()", lambda: session.get(base + "/api/v1/offline/jobs/j1").json(), NO_GOAL,
                matters=False)
        session.close()


# ---------------------------------------------------------------- task_apps


def find_exe(name: str, m) -> str | None:
    build = os.path.dirname(os.path.dirname(os.path.abspath(m.__file__)))  # <build>/bindings/<module>
    dirs = ([OPT.bench_exe_dir] if OPT.bench_exe_dir else []) + [
        os.path.join(build, "bench"), os.path.join(ROOT, "build", "bench", "bench"),
        os.path.join(ROOT, "build", "dev", "bench")]
    for d in dirs:
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    NOTES.append(f"C++ rows of {name} skipped: no {name} program (build with -DORVAN_BUILD_BENCH=ON, "
                 f"or --bench-exe-dir); looked in {', '.join(dirs)}")
    return None


def exe_seconds(exe: str, *args) -> float:
    out = subprocess.run([exe, *map(str, args)], capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])["seconds"]


def bench_task_apps(m) -> None:
    import bench_task_apps as bta
    import httpx

    with FileServer({"/health": (bta.HEALTH, "application/json")}, OPT.server_cpu) as server:
        ours = m.ContainerClient(server.base, "sk-bench")
        hx = httpx.Client(base_url=server.base, headers={"Authorization": "Bearer sk-bench"})
        assert ours.health()["healthy"] is hx.get("/health").json()["healthy"] is True
        compare("task_apps", "ContainerClient.health", ours.health, "httpx.Client .json()",
                lambda: hx.get("/health").json(), NO_GOAL, matters=False)
        hx.close()

    exe = find_exe("task_app_bench", m)
    if exe is None:
        return
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "ctx")
        files = 2_000 if OPT.quick else 10_000
        bta.make_context_tree(root, files)
        a, b = interleave(lambda: exe_seconds(exe, "archive", root, 1), lambda: time_once(bta.tarfile_pack, root),
                          OPT.rounds)
        add_row(Row("task_apps", f"C++: package_context, {files:,} files", "on", a, "tarfile w:gz level 6", b,
                    NO_GOAL))
        request = bta.rollout_request()
        path = os.path.join(tmp, "rollout.json")
        with open(path, "w") as f:
            json.dump(request, f)
        a, b = interleave(lambda: exe_seconds(exe, "rollout", path, 1),
                          lambda: time_once(json.dumps, request, sort_keys=True, separators=(",", ":")), OPT.rounds)
        add_row(Row("task_apps", "C++: rollout body, 20 overrides x 50 files", "on", a, "json.dumps(sort_keys)", b,
                    NO_GOAL))


def time_once(fn, *args, **kwargs) -> float:
    t0 = time.perf_counter()
    fn(*args, **kwargs)
    return time.perf_counter() - t0


# ---------------------------------------------------------------- orchestration


def bench_orchestration(m) -> None:
    import jsonschema
    import run_orchestration_bench as rob

    config = rob.mipro_config()
    assert m.validate_prompt_learning_config_strict(config) == []
    validator = jsonschema.Draft202012Validator(rob.MIPRO_SCHEMA)
    assert validator.is_valid(config)
    compare("orchestration", "validate_prompt_learning_config_strict, 100 modules",
            lambda: m.validate_prompt_learning_config_strict(config), "jsonschema Draft 2020-12",
            lambda: validator.validate(config), NO_GOAL, matters=False)

    size = 200 if OPT.quick else 1000
    tracker = m.ProgressTracker()
    for i in range(size):
        tracker.update(rob.candidate(i))
    probe = [size]

    def one_update():
        tracker.update(rob.candidate(10**9 + probe[0]))
        probe[0] += 1

    state_text = json.dumps(tracker.state())
    compare("orchestration", f"ProgressTracker.update at {size:,} candidates", one_update,
            "json.loads of the state", lambda: json.loads(state_text), NO_GOAL, number=20)
    del tracker

    exe = find_exe("orchestration_bench", m)
    if exe is None:
        return
    n = 20_000 if OPT.quick else 100_000
    lines = rob.synthetic_events(n)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "events.jsonl")
        with open(path, "w") as f:
            f.write("\n".join(lines))
        a, b = interleave(lambda: exe_seconds(exe, "events", path, 1) / n,
                          lambda: time_once(rob.python_fold, lines) / n, OPT.rounds)
        add_row(Row("orchestration", f"C++: events through parser and tracker ({n:,}, per event)", "on", a,
                    "json.loads + dict update", b, NO_GOAL))


# ---------------------------------------------------------------- toml


def toml_text(size: int) -> str:
    """run_toml_bench's generated configuration, with non-ASCII keys (quoted)
    and values added to every stage's policy table."""
    from run_toml_bench import make_config

    text = make_config(random.Random(42), size)
    return text.replace('provider = "openai"\n',
                        'provider = "openai"\n"модель" = "гпт — 日本語 😀"\n"clé" = ["café", "ünïcödé", "中文"]\n')


def bench_toml(m) -> None:
    import tomllib

    sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
    import toml_peer

    text = toml_text((256 if OPT.quick else 1024) * 1024)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "large.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        ours = m.load_toml(path)
        assert ours == m.parse_toml(text) == toml_peer._convert(tomllib.loads(text))
        size = size_text(len(text.encode()))

        def tomllib_load():
            with open(path, "rb") as f:
                return tomllib.load(f)

        compare("toml", f"parse_toml, {size}", lambda: m.parse_toml(text), "tomllib.loads",
                lambda: tomllib.loads(text), NO_GOAL)
        compare("toml", f"load_toml, {size}", lambda: m.load_toml(path), "tomllib.load", tomllib_load, NO_GOAL)


# ---------------------------------------------------------------- relay


def bench_relay(m) -> None:
    import bench_relay as br

    old_home = os.environ.get("HOME")
    os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-relay-")
    body = "x" * br.BODY
    requests_n = 2_000 if OPT.quick else 10_000
    seconds = 0.5 if OPT.quick else 2.0
    app = Server(["-c", f"import keepalive_server as k; k.serve({{b'/f': k.answer(b'{body}', b'text/plain')}})"],
                 OPT.server_cpu, cwd=HERE)
    try:
        relay = subprocess.Popen([sys.executable, br.__file__, "--relay"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        pin(relay.pid, OPT.server_cpu)
        try:
            relay_port = int(relay.stdout.readline())
            agent = m.orvan_tunnel_start(f"ws://127.0.0.1:{relay_port}/agent", "bench", "B", "127.0.0.1", app.port,
                                         "", "", [], max_inflight=16)
            relay.stdin.write(json.dumps({"app_port": app.port, "requests": requests_n, "rounds": OPT.rounds,
                                          "concurrency": 16, "seconds": seconds}) + "\n")
            relay.stdin.flush()
            rows = json.loads(relay.stdout.readline())
            agent.close()
        finally:
            relay.stdin.close()
            relay.wait(10)
    finally:
        app.close()
        if old_home is not None:
            os.environ["HOME"] = old_home
    ms = 1e-3
    rel = [x * ms for x in rows["relayed"]["p50_rounds"]]
    for ref, name in (("direct", "direct GET (raw asyncio)"), ("httpx", "httpx.AsyncClient GET")):
        add_row(Row("relay", "relayed 1 KiB GET, latency p50", "-", rel, name,
                    [x * ms for x in rows[ref]["p50_rounds"]], Goal(1 / 1.5, ">= 0.67")))
    # What any relayed request pays whatever the agent does: the direct GET
    # and one WebSocket round trip through the stand-in relay, per round.
    ping = [x * ms for x in rows["ws ping"]["p50_rounds"]]
    floor = [d * ms + p for d, p in zip(rows["direct"]["p50_rounds"], ping)]
    add_row(Row("relay", "relayed 1 KiB GET, latency p50", "-", rel, "direct GET + ws ping (floor)", floor, NO_GOAL))
    add_row(Row("relay", "relayed 1 KiB GET, 16 in flight (time/request)", "-",
                [1 / x for x in rows["relayed"]["rps_rounds"]], "direct, 16 connections",
                [1 / x for x in rows["direct"]["rps_rounds"]], NO_GOAL))
    NOTES.append(f"relay: timed by the stand-in relay process (with the app, on core {OPT.server_cpu}); "
                 f"the agent runs in this process (core {OPT.cpu}); ws ping (one WebSocket round trip "
                 f"relay-agent-relay) p50 {fmt_time(statistics.median(ping))}")


# ---------------------------------------------------------------- gateway


def bench_gateway(m) -> None:
    import shutil

    if shutil.which("nginx") is None:
        NOTES.append("gateway skipped: nginx is not installed (apt-get install nginx-light)")
        return
    if "ORVAN_TEST_GATEWAY_PORT" not in open(m.__file__, "rb").read().decode("latin-1"):
        NOTES.append("gateway skipped: the module is not a test build (the gateway port comes from a test hook)")
        return
    import bench_gateway as bg

    sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
    d = tempfile.mkdtemp(prefix="bench-gw-")
    app_port, proxy_port, gw_port = bg.free_port(), bg.free_port(), bg.free_port()
    old_env = {k: os.environ.get(k) for k in ("HOME", "ORVAN_TEST_GATEWAY_PORT")}
    os.environ.update({"HOME": d, "ORVAN_TEST_GATEWAY_PORT": str(gw_port)})
    from pathlib import Path

    backend = bg.lease_backend(Path(d))
    nginx = bg.start_nginx(Path(d), app_port, proxy_port)
    # The nginx worker (the app and the proxy) runs on the server core; the
    # gateway runs in this process, on the timing core.
    for pid in subprocess.run(["pgrep", "-P", str(nginx.pid)], capture_output=True, text=True).stdout.split():
        pin(int(pid), OPT.server_cpu)
    pin(nginx.pid, OPT.server_cpu)
    h = m.tunnel_open("cloudflare_managed_lease", app_port, api_key="k", backend_url=backend.base_url,
                      verify_dns=False)
    seconds, clients = (1.0, 4) if OPT.quick else (3.0, 4)
    try:
        load_cpus = sorted(ALL_CPUS - {OPT.cpu, OPT.server_cpu}) or None

        def rate(port, path):
            return 1 / bg.load(port, path, seconds, clients, load_cpus)[0]

        results = {"direct": [], "gateway": [], "nginx": []}
        for i in range(OPT.rounds):
            order = [("gateway", gw_port, "/s/bench/f"), ("nginx", proxy_port, "/s/bench/f"), ("direct", app_port, "/f")]
            for name, port, path in (order if i % 2 == 0 else order[::-1]):
                results[name].append(rate(port, path))
    finally:
        h.close()
        nginx.terminate()
        nginx.wait()
        backend.stop()
        for k, v in old_env.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        # The shared connector outlives the tunnel until it has been idle a
        # while; this run ends sooner, so its stand-in client is stopped here.
        stop_own_processes(os.path.join(d, ".orvan", "bin", "cloudflared"))
    add_row(Row("gateway", f"gateway, 1 KiB, {clients} clients (time/request)", "-", results["gateway"],
                "nginx reverse proxy", results["nginx"], NO_GOAL))
    add_row(Row("gateway", f"gateway, 1 KiB, {clients} clients (time/request)", "-", results["gateway"],
                "the app directly (nginx)", results["direct"], NO_GOAL))
    NOTES.append(f"gateway: {clients} load-client processes on cores {load_cpus}, each one keep-alive connection "
                 f"for {seconds:g} s per measurement; nginx (app and proxy, one worker) on core {OPT.server_cpu}, "
                 f"the gateway in this process (core {OPT.cpu})")


def stop_own_processes(program: str) -> None:
    """Ends, by process id, the processes running `program` (a path inside
    this run's own temporary directory)."""
    import signal

    pids = subprocess.run(["pgrep", "-f", program], capture_output=True, text=True).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGTERM)
        except ProcessLookupError:
            pass


# ---------------------------------------------------------------- calls


def bench_calls(m) -> None:
    env = {"route": m.optimization_route_gepa_api_version, "jobs_base": m.optimization_route_offline_jobs_base,
           "backoff": m.calculate_backoff, "getlimit": sys.getrecursionlimit, "v": "v1"}
    for case, ours, peer_name, peer in (
        ("0 args: optimization_route_gepa_api_version()", "route()", "sys.getrecursionlimit()", "getlimit()"),
        ("1 arg: optimization_route_offline_jobs_base(v)", "jobs_base(v)", "len(x) (own opcode)", "len(v)"),
        ("1 arg: optimization_route_offline_jobs_base(v)", "jobs_base(v)", "callable(x)", "callable(v)"),
        ("3 args: calculate_backoff(a, b, c)", "backoff(1000, 60000, 3)", "pow(a, b, c)", "pow(1000, 3, 60000)"),
    ):
        compare("calls", case, ours, peer_name, peer, at_least(0.77), env=env, matters=False)


# ---------------------------------------------------------------- import


def module_env() -> dict:
    import orvan_ai_py

    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(orvan_ai_py.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    return env


def bench_import(m) -> None:
    env = module_env()
    base, extra = [], []
    for i in range(max(20, OPT.rounds * 6)):
        pair = {}
        for code in (("pass", "import orvan_ai_py") if i % 2 == 0 else ("import orvan_ai_py", "pass")):
            t0 = time.perf_counter()
            subprocess.run([sys.executable, "-c", code], env=env, check=True)
            pair[code] = time.perf_counter() - t0
        base.append(pair["pass"])
        extra.append(pair["import orvan_ai_py"] - pair["pass"])
    add_row(Row("import", "python -c 'import orvan_ai_py' (extra over the peer)", "-", extra, "python -c pass",
                base, Goal(text="<= 8 ms", max_ours=8e-3), spread="iqr"))


# ---------------------------------------------------------------- main

SECTIONS = {"json_out": bench_json_out, "json_norm": bench_json_norm, "json_in": bench_json_in,
            "records": bench_records, "sse": bench_sse, "tracing": bench_tracing, "http": bench_http,
            "jobs": bench_jobs, "task_apps": bench_task_apps, "orchestration": bench_orchestration,
            "toml": bench_toml, "relay": bench_relay, "gateway": bench_gateway, "calls": bench_calls,
            "import": bench_import}
ALL_CPUS: set = set()


def versions() -> str:
    from importlib import metadata

    out = []
    for name in ("orjson", "httpx", "httpx-sse", "pydantic", "requests", "jsonschema", "websockets"):
        try:
            out.append(f"{name} {metadata.version(name)}")
        except metadata.PackageNotFoundError:
            out.append(f"{name} missing")
    return ", ".join(out)


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def git_head(path: str) -> str:
    r = subprocess.run(["git", "-C", path, "log", "-1", "--format=%h %s"], capture_output=True, text=True)
    return r.stdout.strip() or "?"


def core_check() -> str:
    """A fixed pure-Python loop on the timing core, best and median of 9: it
    shows how much of the core the run had (other processes scheduled on
    it slow it down; the ratios are less affected than the times)."""
    times = []
    for _ in range(9):
        t0 = time.perf_counter()
        x = 0
        for i in range(200_000):
            x += i
        times.append(time.perf_counter() - t0)
    return f"best {fmt_time(min(times))}, median {fmt_time(statistics.median(times))}"


def main() -> None:
    global ALL_CPUS
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=None, help="interleaved rounds per row (default 5; --quick 3)")
    ap.add_argument("--only", default=None, help="comma-separated sections (default: all)")
    ap.add_argument("--skip", default="", help="comma-separated sections to leave out")
    ap.add_argument("--collector", choices=["on", "off", "both"], default="both",
                    help="the cyclic collector for rows that build many containers (default both); other rows run "
                         "with it on (off with --collector off)")
    ap.add_argument("--target", type=float, default=None, help="seconds per measurement (default 0.2; --quick 0.05)")
    ap.add_argument("--quick", action="store_true", help="a fast pass: 3 rounds, short measurements, smaller "
                                                         "documents where noted, collector on only")
    ap.add_argument("--cpu", type=int, default=None, help="core for the timing process (-1: not pinned)")
    ap.add_argument("--server-cpu", type=int, default=None, help="core for the stand-in servers (-1: not pinned)")
    ap.add_argument("--bench-exe-dir", default=None, help="where the bench/*.cpp programs are")
    ap.add_argument("--list", action="store_true", help="list the sections and exit")
    args = ap.parse_args()
    if args.list:
        print("\n".join(SECTIONS))
        return
    names = args.only.split(",") if args.only else list(SECTIONS)
    names = [n for n in names if n and n not in args.skip.split(",")]
    unknown = [n for n in names if n not in SECTIONS]
    if unknown:
        ap.error(f"unknown sections: {', '.join(unknown)} (known: {', '.join(SECTIONS)})")

    OPT.quick = args.quick
    OPT.rounds = args.rounds or (3 if args.quick else 5)
    OPT.target = args.target or (0.05 if args.quick else 0.2)
    OPT.collectors = {"on": ("on",), "off": ("off",), "both": ("on", "off")}[args.collector]
    if args.quick and args.collector == "both":
        OPT.collectors = ("on",)
    OPT.bench_exe_dir = args.bench_exe_dir
    ALL_CPUS = set(os.sched_getaffinity(0))
    cpus = sorted(ALL_CPUS)
    OPT.cpu = cpus[-1] if args.cpu is None else (None if args.cpu < 0 else args.cpu)
    OPT.server_cpu = (cpus[-2] if len(cpus) > 1 else cpus[-1]) if args.server_cpu is None else (
        None if args.server_cpu < 0 else args.server_cpu)
    if OPT.cpu is not None:
        os.sched_setaffinity(0, {OPT.cpu})

    import orvan_ai_py as m

    load_before = os.getloadavg()
    check_before = core_check()
    started = time.time()
    print(f"orvan_ai_py benchmark table, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC")
    print(f"module: {m.__file__}")
    print(f"git HEAD where the module lies: {git_head(os.path.dirname(m.__file__))}")
    print(f"python {platform.python_version()}; peers: {versions()}")
    print(f"machine: {os.cpu_count()} CPUs ({cpu_model()}); timing process pinned to core {OPT.cpu}, stand-in "
          f"servers to core {OPT.server_cpu}")
    print(f"load average before: {load_before[0]:.2f} {load_before[1]:.2f} {load_before[2]:.2f} (1/5/15 min); "
          f"reference loop on the timing core: {check_before}")
    print(f"rounds: {OPT.rounds} interleaved; {OPT.target:g} s per measurement; collector: "
          f"{'/'.join(OPT.collectors)} where it matters" + ("; QUICK PASS (not for quoting)" if OPT.quick else ""))
    print(f"sections: {', '.join(names)}", flush=True)
    for name in names:
        log(f"[{name}] {time.time() - started:.0f} s, load {os.getloadavg()[0]:.2f}")
        SECTIONS[name](m)
        gc.collect()
    load_after = os.getloadavg()
    print(f"load average after: {load_after[0]:.2f} {load_after[1]:.2f} {load_after[2]:.2f}; reference loop: "
          f"{core_check()}; run time {time.time() - started:.0f} s\n")
    print_table()


if __name__ == "__main__":
    main()
