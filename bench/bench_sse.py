"""stream_sse_events against httpx-sse on a kept httpx.Client, read the way a
user reads each:

    ours:       for event in orvan_ai_py.stream_sse_events(url): ...
    httpx-sse:  with connect_sse(client, "GET", url) as es:
                    for ev in es.iter_sse(): ...            (ev.data only)
    +json:      ... json.loads(ev.data) per event           (what ours yields)

Our iterator yields each event's data parsed into a dict, so "+json" is the
like-for-like peer; the bare one is printed too. Streams:

    short       3 events on a keep-alive server (httpx reuses its connection;
                ours opens one per stream, as every call has a client of its own)
    short-close 3 events, the server closing each connection (both connect)
    long        10,000 events on a keep-alive server

Every event is a small JSON object with Cyrillic, CJK, accented Latin and
emoji text. Both sides read the same bytes from the same server (checked
before timing). Per stream kind: a warm-up, then --rounds rounds, each
timing every reader in turn over the same number of streams; printed: the
median time per stream, the spread (min..max over the rounds), the new
connections per stream, and peer time / our time.

The process (the runtime's threads with it) is pinned to --cpu (-1: not
pinned, as a program runs) and the server, a raw-socket keep-alive
responder in its own process, to --server-cpu. The cyclic collector stays on, as in a program; --gc-off turns
it off for the timed loops.

    PYTHONPATH=<dir holding orvan_ai_py*.so> python3 bench/bench_sse.py [--rounds 7] [--cpu 2] [--server-cpu 3]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import statistics
import sys
import time

import keepalive_server
from bench_common import Server

EVENT = {"type": "progress", "message": "Шаг завершён — 完成しました, café 🚀",
         "data": {"score": 0.5, "ok": True, "tags": ["α", "β", "γ"]}}


def stream_body(n: int) -> bytes:
    return b"".join(b"data: " + json.dumps(dict(EVENT, seq=i), ensure_ascii=False).encode() + b"\n\n"
                    for i in range(n))


SHORT = stream_body(3)
LONG = stream_body(10_000)
SSE = b"text/event-stream"
ANSWERS = {
    b"/short": keepalive_server.answer(SHORT, SSE),
    b"/short-close": keepalive_server.answer(SHORT, SSE, close=True),
    b"/long": keepalive_server.answer(LONG, SSE),
}

# (label, path, streams per round)
CASES = [("short", "/short", 1000), ("short-close", "/short-close", 500), ("long", "/long", 4)]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cpu", type=int, default=2)
    parser.add_argument("--server-cpu", type=int, default=3)
    parser.add_argument("--gc-off", action="store_true")
    parser.add_argument("--only", help="run only the stream kinds whose label contains this")
    args = parser.parse_args()

    # Before the module starts its runtime: its threads inherit the mask.
    if args.cpu >= 0:
        os.sched_setaffinity(0, {args.cpu})
    import orvan_ai_py as ours_module

    import httpx  # the test suite's own dependencies
    import httpx_sse

    with Server([__file__, "--serve"], args.server_cpu) as server, httpx.Client() as client:
        base, port = server.base, server.port

        def ours(url):
            def run():
                for _ in ours_module.stream_sse_events(url):
                    pass
            return run

        def peer(url, parse):
            def run():
                with httpx_sse.connect_sse(client, "GET", url) as es:
                    if parse:
                        for ev in es.iter_sse():
                            json.loads(ev.data)
                    else:
                        for ev in es.iter_sse():
                            ev.data
            return run

        print(f"load average {os.getloadavg()[0]:.1f}, {args.rounds} rounds, "
              f"cpu {args.cpu if args.cpu >= 0 else 'any'}, server cpu "
              f"{args.server_cpu}, cyclic collector {'off' if args.gc_off else 'on'}")
        for label, path, n in CASES:
            if args.only and args.only not in label:
                continue
            url = base + path
            with httpx_sse.connect_sse(client, "GET", url) as es:
                theirs = [json.loads(ev.data) for ev in es.iter_sse()]
            assert list(ours_module.stream_sse_events(url)) == theirs, "the readers disagree"
            readers = {"stream_sse_events": ours(url), "httpx-sse": peer(url, False),
                       "httpx-sse + json.loads": peer(url, True)}
            times = {k: [] for k in readers}
            conns = {k: 0 for k in readers}
            for run in readers.values():
                for _ in range(max(2, n // 10)):
                    run()
            for _ in range(args.rounds):
                for name, run in readers.items():
                    before = keepalive_server.accepted(port)
                    if args.gc_off:
                        gc.disable()
                    t0 = time.perf_counter()
                    for _ in range(n):
                        run()
                    elapsed = time.perf_counter() - t0
                    gc.enable()
                    conns[name] += keepalive_server.accepted(port) - before - 1  # asking opens one
                    times[name].append(elapsed / n * 1e6)
            events = len(theirs)
            print(f"\n{label}: {events} events, {len(ANSWERS[path.encode()])} bytes, {n} streams per round")
            print(f"{'reader':<26}{'us/stream':>12}{'spread':>22}{'conns/stream':>14}{'peer/ours':>11}")
            ours_median = statistics.median(times["stream_sse_events"])
            for name, v in times.items():
                med = statistics.median(v)
                spread = f"{min(v):.1f}..{max(v):.1f}"
                print(f"{name:<26}{med:>12.1f}{spread:>22}{conns[name] / (n * args.rounds):>14.2f}"
                      f"{med / ours_median:>11.2f}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        keepalive_server.serve(ANSWERS)
    else:
        main()
