"""Tracing benchmarks against Python peers, in one run:

1. SessionTracer.record_event / record_message inserts per second against a
   Python sqlite3 writer of the same schema (the same rows: JSON columns with
   json.dumps, one transaction per insert, the same journal settings), in
   memory and on a file;
2. get_session of a session with 1,000 steps against Python sqlite3 reading
   the same rows and building the same dict;
3. serialize_trace_for_http on a ~10 MB trace against
   json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False).

Run with the module installed:  python3 bench/bench_tracing.py [--events N]
(the C++ side, against raw prepared inserts, is bench/tracing_bench.cpp).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import sqlite3
import tempfile
import time

import orvan_ai_py as m

EVENT = {"model_name": "gpt-4", "provider": "openai", "input_tokens": 120, "output_tokens": 40,
         "total_tokens": 160, "cost_usd": 0.0123, "latency_ms": 850, "system_instance_id": "agent-1",
         "time_record": {"event_time": 1714550400.0}, "metadata": {"step": 1}}
MESSAGE = {"content": {"text": "hello there"}, "message_type": "user", "metadata": {"step": 1}}

INSERT_EVENT = ("INSERT INTO events (session_id, timestep_id, event_type, system_instance_id, event_time, "
                "message_time, model_name, provider, input_tokens, output_tokens, total_tokens, cost_cents, "
                "latency_ms, call_records, reward, terminated, truncated, system_state_before, system_state_after, "
                "metadata, event_metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
INSERT_MESSAGE = ("INSERT INTO messages (session_id, timestep_id, message_type, content, event_time, message_time, "
                  "metadata) VALUES (?, ?, ?, ?, ?, ?, ?)")


def best(fn, reps=3):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def schema_sql():
    storage = m.LibsqlTraceStorage.memory()
    return [r["sql"] for r in storage.query("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name != 'sqlite_sequence' ORDER BY rowid")]


class PythonWriter:
    """The same rows through Python's sqlite3, the way a pure-Python tracer
    would write them: one committed transaction per insert."""

    def __init__(self, path, schema):
        self.con = sqlite3.connect(path, isolation_level=None)
        if path != ":memory:":
            self.con.execute("PRAGMA journal_mode=WAL")
            self.con.execute("PRAGMA synchronous=NORMAL")
        for stmt in schema:
            self.con.execute(stmt)
        self.con.execute("INSERT INTO session_traces (session_id, created_at) VALUES ('bench', '2024-01-01')")

    def event(self, e):
        cur = self.con.execute(INSERT_EVENT, (
            "bench", None, "cais", e["system_instance_id"], e["time_record"]["event_time"], None, e["model_name"],
            e["provider"], e["input_tokens"], e["output_tokens"], e["total_tokens"],
            int(math.floor(e["cost_usd"] * 100 + 0.5)), e["latency_ms"], None, None, None, None, None, None,
            json.dumps(e["metadata"], sort_keys=True, separators=(",", ":"), ensure_ascii=False), None))
        return cur.lastrowid

    def message(self, msg):
        cur = self.con.execute(INSERT_MESSAGE, (
            "bench", None, msg["message_type"], msg["content"]["text"], time.time(), None,
            json.dumps(msg["metadata"], sort_keys=True, separators=(",", ":"), ensure_ascii=False)))
        return cur.lastrowid


def bench_inserts(n, tmp, schema):
    print(f"{'op':<10} {'where':<8} {'tracer ops/s':>14} {'sqlite3 ops/s':>14} {'ratio':>7}")
    for op in ("event", "message"):
        for where in ("memory", "file"):
            def ours():
                tracer = (m.SessionTracer.memory() if where == "memory"
                          else m.SessionTracer.file(os.path.join(tmp, f"o{random.random()}.db")))
                tracer.start_session("bench")
                call = tracer.record_event if op == "event" else tracer.record_message
                payload = EVENT if op == "event" else MESSAGE
                for _ in range(n):
                    call(payload)

            def peer():
                w = PythonWriter(":memory:" if where == "memory" else os.path.join(tmp, f"p{random.random()}.db"),
                                 schema)
                call = w.event if op == "event" else w.message
                payload = EVENT if op == "event" else MESSAGE
                for _ in range(n):
                    call(payload)

            a, b = best(ours), best(peer)
            print(f"{op:<10} {where:<8} {n / a:>14.0f} {n / b:>14.0f} {b / a:>6.2f}x")


def session_db(path, steps=1000, step_metadata=lambda i: {"i": i}):
    """A file database holding session "s" of `steps` timesteps; returns the
    tracer that wrote it."""
    tracer = m.SessionTracer.file(path)
    tracer.start_session("s", metadata={"run": "bench"})
    for i in range(steps):
        tracer.start_timestep(f"step-{i}", turn_number=i, metadata=step_metadata(i))
    tracer.end_session()
    return tracer


def sqlite3_get_session(path, session_id="s"):
    """The peer of get_session: Python sqlite3 reading the same rows and
    building the same dict."""
    con = sqlite3.connect(path)
    try:
        cur = con.execute("SELECT session_id, created_at, metadata FROM session_traces WHERE session_id = ?",
                          (session_id,))
        cols = [d[0] for d in cur.description]
        row = dict(zip(cols, cur.fetchone()))
        cur = con.execute("SELECT id, step_id, step_index, turn_number, started_at, completed_at, step_metadata "
                          "FROM session_timesteps WHERE session_id = ? ORDER BY step_index", (session_id,))
        cols = [d[0] for d in cur.description]
        steps = []
        for r in cur:
            d = dict(zip(cols, r))
            steps.append({"step_id": d["step_id"], "step_index": d["step_index"], "timestamp": d["started_at"],
                          "turn_number": d["turn_number"], "events": [], "markov_blanket_messages": [],
                          "step_metadata": json.loads(d["step_metadata"] or "{}"),
                          "completed_at": d["completed_at"]})
        return {"session_id": row["session_id"], "created_at": row["created_at"], "session_time_steps": steps,
                "event_history": [], "markov_blanket_message_history": [],
                "metadata": json.loads(row["metadata"] or "{}")}
    finally:
        con.close()


def bench_get_session(tmp):
    path = os.path.join(tmp, "steps.db")
    tracer = session_db(path)

    def ours():
        return tracer.get_session("s")

    def peer():
        return sqlite3_get_session(path)

    assert len(ours()["session_time_steps"]) == len(peer()["session_time_steps"]) == 1000
    a, b = best(ours, 5), best(peer, 5)
    print(f"get_session, 1000 steps: ours {a * 1e3:.2f} ms, sqlite3 + dicts {b * 1e3:.2f} ms, ratio {b / a:.2f}x")


def big_trace(target_bytes):
    rng = random.Random(7)
    events = []
    size = 0
    i = 0
    while size < target_bytes:
        e = {"event_type": "cais", "model_name": "gpt-4", "input_tokens": rng.randint(1, 5000),
             "cost_usd": round(rng.random(), 6), "metadata": {"step": i, "note": "é" * 10},
             "call_records": [{"call_id": f"c{i}", "output_text": "x" * rng.randint(100, 2000),
                               "input_messages": [{"role": "user", "parts": [{"type": "text", "text": "hi " * 50}]}]}]}
        events.append(e)
        size += len(json.dumps(e, ensure_ascii=False).encode())
        i += 1
    return {"session_id": "big", "event_history": events, "metadata": {"b": 1, "a": [1.5, None, True]}}


def bench_serialize():
    trace = big_trace(10_000_000)
    ours_text = m.serialize_trace_for_http(trace)
    peer_text = json.dumps(trace, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert json.loads(ours_text) == json.loads(peer_text)
    a = best(lambda: m.serialize_trace_for_http(trace))
    b = best(lambda: json.dumps(trace, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
    mb = len(ours_text.encode()) / 1e6
    print(f"serialize_trace_for_http, {mb:.1f} MB: ours {mb / a:.0f} MB/s, json.dumps(sort_keys) {mb / b:.0f} MB/s, "
          f"ratio {b / a:.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=10_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        bench_inserts(args.events, tmp, schema_sql())
        bench_get_session(tmp)
    bench_serialize()


if __name__ == "__main__":
    main()
